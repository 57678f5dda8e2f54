/*
 * Normalises slash paths as text, and joins elements through the same cleaning.
 */
#include "base/path.h"

#include <vector>

namespace base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= lets the last element be read, whether it follows a final slash or there is no slash at
  // all: "a//b/../c/" gives a, b, then a pop, then c, which yields "a/c".
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already on top stays, so "../../x" keeps both; when rooted it is dropped, so
      // "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // {"a", "", "b/"} joins to "a/b/" and cleans to "a/b".
  return any ? CleanPath(joined) : std::string();
}

}  // namespace base
