# Read by cpack: the package version from the checkout at packing time,
# "0.0~git<commit date>.<commit time>.<revision>" in UTC (".dirty" with
# uncommitted changes), so each commit's package sorts after the one before.
# Outside a git checkout of the source: "0.0".
set(version "0.0")
find_program(GIT git)
if(GIT)
  set(ENV{TZ} UTC)
  execute_process(COMMAND "${GIT}" rev-parse --show-toplevel
    WORKING_DIRECTORY "${CPACK_RECH_SOURCE_DIR}" OUTPUT_VARIABLE top RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${CPACK_RECH_SOURCE_DIR}" src_real)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
  endif()
  if(rc EQUAL 0 AND top STREQUAL src_real)
    execute_process(COMMAND "${GIT}" show -s --abbrev=12 "--date=format-local:%Y%m%d.%H%M%S" --format=%cd.%h HEAD
      WORKING_DIRECTORY "${CPACK_RECH_SOURCE_DIR}" OUTPUT_VARIABLE stamp RESULT_VARIABLE rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND stamp)
      set(version "0.0~git${stamp}")
      execute_process(COMMAND "${GIT}" --no-optional-locks status --porcelain
        WORKING_DIRECTORY "${CPACK_RECH_SOURCE_DIR}" OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND version ".dirty")
      endif()
    endif()
  endif()
endif()
set(CPACK_PACKAGE_VERSION "${version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${version}")
