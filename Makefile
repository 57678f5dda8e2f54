# The two everyday commands: `make run` and `make test`.
.PHONY: run test bench build setup clean

BUILD ?= build/release

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRECH_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)

run: build
	$(BUILD)/bin/rechevik

test: setup
	@scripts/test.sh

bench: setup
	@scripts/bench.sh

clean:
	rm -rf build
