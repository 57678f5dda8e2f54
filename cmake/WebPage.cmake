# Builds the page (ui/, Vite) into web/dist before the program compiles it
# in. Target rech_web; the compiled-in tree depends on it.
set(RECH_UI ${RECH_ROOT}/ui)
file(GLOB_RECURSE rech_ui_sources CONFIGURE_DEPENDS ${RECH_UI}/src/* ${RECH_UI}/build/*)
list(FILTER rech_ui_sources EXCLUDE REGEX "\\.test\\.js$")
set(rech_ui_inputs ${rech_ui_sources}
    ${RECH_UI}/index.html ${RECH_UI}/design-system.html ${RECH_UI}/vite.config.js
    ${RECH_UI}/package.json ${RECH_UI}/package-lock.json)

set(rech_web_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-built.stamp)
add_custom_command(
  OUTPUT ${rech_web_stamp} ${RECH_ROOT}/web/dist/index.html
  COMMAND ${RECH_ROOT}/scripts/build-web.sh
  COMMAND ${CMAKE_COMMAND} -E touch ${rech_web_stamp}
  DEPENDS ${rech_ui_inputs}
  COMMENT "Building the web page"
  VERBATIM)
add_custom_target(rech_web DEPENDS ${rech_web_stamp})
