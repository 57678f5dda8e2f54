// The XDG autostart entry that starts the program when the user logs in,
// for desktops without graphical-session.target (Xfce, MATE, plain window
// managers); the others read it as well. Such a start opens no page, as the
// user unit's does.
//
// Errors are values naming the file. Any thread; two changes at once leave
// one of the two states.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace platform {

// $XDG_CONFIG_HOME/autostart/rechevik.desktop, with ~/.config when the
// variable is unset, empty or not absolute; empty when no home is known.
std::string AutostartPath();

// The entry's text for the executable `exe` (an absolute path).
std::string AutostartEntry(const std::string& exe);

// Whether the entry exists at `path`.
base::Result<bool> AutostartEnabled(const std::string& path);

// Writes the entry for `exe` at `path` (replacing it atomically, creating
// the folder), or removes it; removing an absent entry is no error.
base::Error SetAutostart(const std::string& path, bool on, const std::string& exe);

}  // namespace platform
