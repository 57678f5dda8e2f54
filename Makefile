# The two everyday commands: `make run` and `make test`.
# Installing: `make install` / `make uninstall` (PREFIX, default ~/.local) and
# the Debian package `make deb`.
.PHONY: run test bench build setup clean install uninstall deb

BUILD ?= build/release
PREFIX ?= $(HOME)/.local
override PREFIX := $(abspath $(PREFIX))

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

install: build
	@cmake --install $(BUILD) --prefix "$(PREFIX)"
	@systemctl --user daemon-reload 2>/dev/null || true
	@echo "install: start it with the session: systemctl --user enable --now rechevik"

uninstall:
	@scripts/uninstall.sh "$(PREFIX)"

deb: build
	@cd $(BUILD) && cpack -G DEB
	@ls -t $(BUILD)/rechevik_*.deb | head -n1

clean:
	rm -rf build
