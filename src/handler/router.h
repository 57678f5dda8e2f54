// Method-and-path patterns and the choice of the most specific one.
//
// A pattern is "[METHOD ]PATH". PATH is made of '/'-separated segments; a
// segment "{name}" matches any one non-empty segment and records it under
// name; a PATH ending in '/' matches its whole subtree. Without a method a
// pattern matches every method; with GET it also matches HEAD.
//
// Among the patterns that match a request the most specific wins: segment
// by segment a literal beats a wildcard and a wildcard beats a subtree's
// rest; when the paths are alike, a pattern with a method beats one
// without.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace handler {

struct Pattern {
  std::string method;  // empty: any
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  std::vector<Segment> segments;
  bool subtree = false;  // the path ends in '/'

  static base::Result<Pattern> Parse(std::string_view text);
};

// Splits the raw (still escaped) URL path into its segments, each
// percent-decoded. A malformed escape is an error.
base::Result<std::vector<std::string>> SplitPath(std::string_view rawPath);

// Percent-decodes s; fails on a malformed escape.
base::Result<std::string> PercentDecode(std::string_view s);

class Router {
 public:
  // Adds a pattern under the given key; false when it does not parse.
  bool Add(std::string_view pattern, int key);

  struct Match {
    int key = -1;  // -1: nothing matched
    std::map<std::string, std::string> params;
    bool methodMismatchOnly = false;
  };
  // `segments` from SplitPath; `trailingSlash` whether the path ends in '/'.
  Match Find(std::string_view method, const std::vector<std::string>& segments,
             bool trailingSlash) const;

 private:
  struct Route {
    Pattern pattern;
    int key;
  };
  std::vector<Route> routes_;
};

}  // namespace handler
