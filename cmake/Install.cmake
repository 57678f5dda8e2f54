# Installation: `make install` (cmake --install) and the Debian package
# (CPack). Every install rule of the project lives here, so the manifest
# written by the last rule lists all of them; scripts/uninstall.sh removes
# exactly those files.
#
#   bin/                                rechevik, rechevik-transcribe, rechevik-key,
#                                       rechevik-live
#   lib/rechevik/                       ONNX Runtime and the speech toolkit
#   share/rechevik/sounds/              the cue sounds
#   share/applications/                 rechevik.desktop
#   share/icons/hicolor/scalable/apps/  rechevik.svg
#   share/icons/hicolor/scalable/status/ the panel icon's pictures
#   lib/systemd/user/                   rechevik.service (share/systemd/user
#                                       under a ~/.local prefix)
#
# The program finds its libraries and sounds relative to its own folder, so
# the tree works under any prefix and never depends on the working folder.

set(rech_programs)
foreach(p rechevik rechevik-transcribe rechevik-key rechevik-live)
  if(TARGET ${p})
    list(APPEND rech_programs ${p})
  endif()
endforeach()
# The libraries are opened by full path; the run path covers what they load.
set_target_properties(${rech_programs} PROPERTIES INSTALL_RPATH "\$ORIGIN/../lib/rechevik")
install(TARGETS ${rech_programs} RUNTIME DESTINATION bin)
install(FILES ${RECH_LIB_DIR}/libonnxruntime.so ${RECH_LIB_DIR}/libsherpa-onnx-c-api.so
        DESTINATION lib/rechevik)

file(GLOB rech_sounds CONFIGURE_DEPENDS ${RECH_ROOT}/assets/sounds/*.wav)
if(rech_sounds)
  install(FILES ${rech_sounds} DESTINATION share/rechevik/sounds)
endif()
install(FILES ${RECH_ROOT}/packaging/rechevik.svg DESTINATION share/icons/hicolor/scalable/apps)
file(GLOB rech_panel_icons CONFIGURE_DEPENDS ${RECH_ROOT}/assets/icons/*.svg)
install(FILES ${rech_panel_icons} DESTINATION share/icons/hicolor/scalable/status)

# The unit and the desktop entry name the installed program by its full path,
# which is known only when installing (--prefix, the package's /usr).
install(CODE "set(RECH_PACKAGING_DIR \"${RECH_ROOT}/packaging\")
set(RECH_GENERATED_DIR \"${CMAKE_BINARY_DIR}/install-generated\")")
install(SCRIPT ${RECH_ROOT}/cmake/InstallEntries.cmake)

# Last: what this and every earlier install under the prefix put there.
install(CODE [[
if("$ENV{DESTDIR}" STREQUAL "")
  set(manifest "${CMAKE_INSTALL_PREFIX}/lib/rechevik/install-manifest.txt")
  set(files ${CMAKE_INSTALL_MANIFEST_FILES})
  if(EXISTS "${manifest}")
    file(STRINGS "${manifest}" earlier)
    list(APPEND files ${earlier})
  endif()
  list(REMOVE_DUPLICATES files)
  list(SORT files)
  list(JOIN files "\n" text)
  file(WRITE "${manifest}" "${text}\n")
endif()
]])

# The Debian package: `make deb`, or `cpack -G DEB` in a build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rechevik)
set(CPACK_PACKAGE_VENDOR rechevik)
set(CPACK_PACKAGE_CONTACT "rechevik <rechevik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "meeting recorder, local transcriber and dictation tool")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Records a call as two tracks (microphone and system sound) into one folder\n\
per meeting and turns it, entirely on this machine, into a Russian Markdown\n\
transcript. A page on 127.0.0.1 drives everything; a dictation key types\n\
recognised speech into any window.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# DESTDIR staging: the install rules see the real prefix (/usr), which the
# unit and the desktop entry name.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Libraries the programs link come from dpkg-shlibdeps; the two bundled ones
# need nothing but the C and C++ run time. What is started as a command is
# named here: notify-send, xdg-open and a player (paplay, pw-play or aplay).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libnotify-bin, xdg-utils, pulseaudio-utils | pipewire-bin | alsa-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
# The version comes from git when the package is made, not when the build
# folder was configured.
set(CPACK_PROJECT_CONFIG_FILE ${RECH_ROOT}/cmake/PackageVersion.cmake)
set(CPACK_RECH_SOURCE_DIR ${RECH_ROOT})
include(CPack)

# The installed tree and the package, run as a user runs them (fast enough
# for every suite run; the thread-sanitizer build has no use for it).
if(RECH_TESTS AND NOT RECH_SANITIZE STREQUAL "thread")
  add_test(NAME install_test COMMAND ${RECH_ROOT}/scripts/install-test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install_test PROPERTIES TIMEOUT 600 LABELS install)
endif()
