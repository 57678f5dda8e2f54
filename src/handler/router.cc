/*
 * Carries out the router.h patterns: Parse turns pattern text into a method, segments and a
 * subtree flag, and SplitPath with PercentDecode turns a request path into decoded segments. Find
 * checks every route in the order added, keeps the most specific one that matches both path and
 * method by MoreSpecific, and reports when some route matched the path but none matched the
 * method, which separates a wrong method from an unknown path.
 */
#include "handler/router.h"

namespace handler {

namespace {

// Returns -1 for any character that is not a hex digit, which PercentDecode treats as a malformed
// escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Specificity of one pattern for one request: per segment 2 for a literal,
// 1 for a wildcard; the subtree's rest counts 0.
std::vector<int> Rank(const Pattern& p) {
  std::vector<int> r;
  for (const auto& s : p.segments) r.push_back(s.wildcard ? 1 : 2);
  return r;
}

// "/api/{id}" ranks [2,1] and "/api/x" [2,2], so the literal wins at the second segment; "/api/"
// ranks [2], whose missing 0 loses to the wildcard's 1.
bool MoreSpecific(const Pattern& a, const Pattern& b) {
  auto ra = Rank(a), rb = Rank(b);
  for (size_t i = 0; i < std::max(ra.size(), rb.size()); ++i) {
    int x = i < ra.size() ? ra[i] : 0, y = i < rb.size() ? rb[i] : 0;
    if (x != y) return x > y;
  }
  // When ranks are equal a non-subtree beats a subtree; a full tie returns false, so the route
  // already chosen stays.
  if (a.subtree != b.subtree) return !a.subtree;
  return !a.method.empty() && b.method.empty();
}

}  // namespace

base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two more characters: "%4" at the end fails while "%41" decodes to one byte.
    if (i + 2 >= s.size()) return base::Error::New("invalid URL escape");
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return base::Error::New("invalid URL escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Splitting comes before decoding, so "%2F" stays inside one segment; "/a/b/" gives the same
// segments as "/a/b", leaving the trailing slash to the caller's flag.
base::Result<std::vector<std::string>> SplitPath(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return base::Error::New("path must begin with /");
  std::vector<std::string> out;
  raw.remove_prefix(1);
  while (!raw.empty()) {
    size_t slash = raw.find('/');
    std::string_view seg = raw.substr(0, slash);
    out.push_back(TRY(PercentDecode(seg)));
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  return out;
}

// "GET /m/{name}/" gives method GET, a literal m, a wildcard named name and a subtree; "{}" is a
// wildcard with an empty name.
base::Result<Pattern> Pattern::Parse(std::string_view text) {
  Pattern p;
  size_t space = text.find(' ');
  if (space != std::string_view::npos) {
    p.method = std::string(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  if (text.empty() || text.front() != '/') return base::Error::New("pattern path must begin with /");
  text.remove_prefix(1);
  if (!text.empty() && text.back() == '/') {
    p.subtree = true;
    text.remove_suffix(1);
  } else if (text.empty()) {
    p.subtree = true;  // "/" is the subtree of everything
  }
  while (!text.empty()) {
    size_t slash = text.find('/');
    std::string_view seg = text.substr(0, slash);
    // A double slash in a pattern, as in "/a//b", is rejected.
    if (seg.empty()) return base::Error::New("empty pattern segment");
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    p.segments.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return p;
}

bool Router::Add(std::string_view pattern, int key) {
  auto p = Pattern::Parse(pattern);
  if (!p.ok()) return false;
  // Duplicates are not checked; routes keep their order, which decides ties in Find.
  routes_.push_back(Route{std::move(*p), key});
  return true;
}

Router::Match Router::Find(std::string_view method, const std::vector<std::string>& segs,
                           bool trailingSlash) const {
  // The request's segments; a trailing slash leaves an empty last segment,
  // which only a subtree takes.
  std::vector<std::string_view> req(segs.begin(), segs.end());
  if (trailingSlash && !req.empty() && req.back().empty()) req.pop_back();
  Match best;
  const Pattern* bestP = nullptr;
  bool pathMatched = false;
  for (const Route& r : routes_) {
    const Pattern& p = r.pattern;
    if (req.size() < p.segments.size()) continue;
    // A non-subtree pattern needs exactly as many segments as the request and no trailing slash.
    if (!p.subtree && (req.size() != p.segments.size() || trailingSlash)) continue;
    // A subtree pattern "/a/" matches "/a/" and below but not "/a".
    if (p.subtree && !p.segments.empty() && req.size() == p.segments.size() && !trailingSlash) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (size_t i = 0; i < p.segments.size() && ok; ++i) {
      const auto& s = p.segments[i];
      if (s.wildcard) {
        // A wildcard never matches an empty segment, such as the middle of "/a//b".
        if (req[i].empty()) ok = false;
        else params[s.text] = std::string(req[i]);
      } else if (s.text != req[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    pathMatched = true;
    // Method is checked only after the path has matched, so pathMatched reflects paths regardless
    // of method.
    bool methodOK = p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
    if (!methodOK) continue;
    // Only a strictly more specific pattern replaces the best one, so among equal patterns the
    // earliest added wins.
    if (bestP == nullptr || MoreSpecific(p, *bestP)) {
      bestP = &p;
      best.key = r.key;
      best.params = std::move(params);
    }
  }
  // Set only when no route matched at all and at least one matched the path with a different
  // method.
  best.methodMismatchOnly = bestP == nullptr && pathMatched;
  return best;
}

}  // namespace handler
