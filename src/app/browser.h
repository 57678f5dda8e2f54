// Opening the page in the user's browser.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace app {

using CommandRunner = std::function<base::Error(const std::vector<std::string>& argv)>;

// Opens url with xdg-open in a detached task that nothing waits for. Without
// a graphical session (neither DISPLAY nor WAYLAND_DISPLAY set) there is no
// browser to open, and with RECH_NO_BROWSER set to anything non-empty (the
// user unit sets it: a start with the session opens no page) none is
// wanted: the address is logged instead.
void openBrowser(const std::string& url);

// A restarted program finds its page already open (the page reloads itself
// after asking for the restart), so the restart marks the environment of
// the new image with this variable, and the new image opens no browser.
inline constexpr char kRestartedVar[] = "RECH_RESTARTED";

// True when this image was started by a restart; removes the mark, so that
// nothing started later inherits it.
// REQUIRES: no other thread runs yet (it changes the environment).
bool TakeRestartMark();

// The body of that task: runs the opener and logs its failure.
void runBrowserOpener(const std::string& url, bool graphical, const CommandRunner& run);

// Whether a program of ours answers /api/version at addr ("host:port")
// within a few seconds: false when nothing, or something else, answers;
// an error when what answers there runs as another user, which is found
// before anything is sent to it.
base::Result<bool> programAnswersAt(const std::string& addr);

// For "rechevik --open", the desktop entry's start: when a program of ours
// already answers at addr, opens its page (waiting for the opener, whatever
// RECH_NO_BROWSER says) and returns true; returns false when nothing
// answers and the caller starts as usual; an error, with nothing opened,
// when what answers there is not this user's.
base::Result<bool> openRunningPage(const std::string& addr, const CommandRunner& run);

}  // namespace app
