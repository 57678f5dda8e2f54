// The sound player: the command that plays a sound file given as its only
// argument.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The first of paplay, pw-play and aplay that is an executable regular file
// in one of the folders of `pathList` (a PATH value), as a full path; "true",
// which plays nothing, when there is none. Empty entries (the working
// directory) are not searched.
std::string FindPlayer(std::string_view pathList);

// FindPlayer over this process's PATH, looked up once, on first use. Any
// thread.
const std::string& Player();

}  // namespace platform
