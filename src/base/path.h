// Slash-separated file paths, handled as text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The shortest path naming the same file by text alone: repeated slashes
// become one, "." elements go, ".." removes the element before it (and is
// dropped at the root of an absolute path, kept at the start of a relative
// one), no trailing slash. An empty path gives ".".
std::string CleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; no non-empty
// element gives "".
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace base
