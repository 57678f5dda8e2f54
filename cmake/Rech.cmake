# Shared build helpers.

set(RECH_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set(RECH_DEPS_DIR ${RECH_ROOT}/.deps CACHE PATH "Where the set-up unpacks npm packages")

# rech_library(NAME name SOURCES ... [DEPS ...])
# A static library rech_<name> whose headers are included as "name/file.h".
function(rech_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(rech_${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(rech_${A_NAME} PUBLIC ${RECH_ROOT}/src)
  target_link_libraries(rech_${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# rech_test(NAME name SOURCES ... [DEPS ...] [CONCURRENT] [LABELS ...])
# A GoogleTest executable registered with CTest. CONCURRENT tests are the
# ones also built and run under ThreadSanitizer; in a TSan build every other
# test is left out.
function(rech_test)
  if(NOT RECH_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "CONCURRENT" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(RECH_SANITIZE STREQUAL "thread" AND NOT A_CONCURRENT)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${A_NAME} PRIVATE
    RECH_SOURCE_DIR="${RECH_ROOT}" RECH_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(labels ${A_LABELS})
  if(A_CONCURRENT)
    list(APPEND labels concurrent)
  endif()
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# rech_bench(NAME name SOURCES ... [DEPS ...])
function(rech_bench)
  if(NOT RECH_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${A_NAME} PRIVATE
    RECH_SOURCE_DIR="${RECH_ROOT}" RECH_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# Copies the ONNX Runtime and speech toolkit libraries unpacked by the set-up
# into lib/ beside bin/.
function(rech_place_runtime_libs)
  set(pkg ${RECH_DEPS_DIR}/sherpa-onnx-linux-x64)
  file(MAKE_DIRECTORY ${RECH_LIB_DIR})
  foreach(lib libonnxruntime.so libsherpa-onnx-c-api.so)
    if(EXISTS ${pkg}/${lib})
      file(COPY ${pkg}/${lib} DESTINATION ${RECH_LIB_DIR})
    else()
      message(WARNING "${pkg}/${lib} is missing: run scripts/setup.sh")
    endif()
  endforeach()
endfunction()
