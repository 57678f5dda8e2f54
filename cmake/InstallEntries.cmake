# Run while installing: writes the systemd user unit and the desktop entry
# for the prefix being installed to and installs them.
# In: CMAKE_INSTALL_PREFIX, RECH_PACKAGING_DIR, RECH_GENERATED_DIR.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix MATCHES "\n")
  message(FATAL_ERROR "install prefix with a line break: ${prefix}")
endif()
set(exe "${prefix}/bin/rechevik")

# systemd reads a double-quoted word with C escapes; % starts a specifier
# and $ a variable.
string(REPLACE "\\" "\\\\" q "${exe}")
string(REPLACE "\"" "\\\"" q "${q}")
string(REPLACE "%" "%%" q "${q}")
string(REPLACE "$" "$$" q "${q}")
set(UNIT_EXEC "\"${q}\"")

# A desktop entry quotes an argument with \ before " ` $ \, then escapes
# every backslash of the value once more; % starts a field code.
string(REPLACE "\\" "\\\\" q "${exe}")
string(REPLACE "\"" "\\\"" q "${q}")
string(REPLACE "`" "\\`" q "${q}")
string(REPLACE "$" "\\$" q "${q}")
string(REPLACE "\\" "\\\\" q "${q}")
string(REPLACE "%" "%%" q "${q}")
set(DESKTOP_EXEC "\"${q}\"")
string(REPLACE "\\" "\\\\" DESKTOP_ICON "${prefix}/share/icons/hicolor/scalable/apps/rechevik.svg")

# The user manager reads ~/.local/share/systemd/user, /usr/local/lib and
# /usr/lib/systemd/user.
if(prefix MATCHES "/\\.local/?$")
  set(unit_dir share/systemd/user)
else()
  set(unit_dir lib/systemd/user)
endif()

configure_file(${RECH_PACKAGING_DIR}/rechevik.service.in ${RECH_GENERATED_DIR}/rechevik.service @ONLY)
configure_file(${RECH_PACKAGING_DIR}/rechevik.desktop.in ${RECH_GENERATED_DIR}/rechevik.desktop @ONLY)
file(INSTALL DESTINATION "${prefix}/${unit_dir}" TYPE FILE FILES ${RECH_GENERATED_DIR}/rechevik.service)
file(INSTALL DESTINATION "${prefix}/share/applications" TYPE FILE FILES ${RECH_GENERATED_DIR}/rechevik.desktop)
