/*
 * Answers requests from the UI's file tree. "/" gets index.html or a built-in page. Any other path
 * is cleaned, redirected to its canonical folder or file form where needed, and handed to
 * ServeBody with a type taken from the name table or sniffed from the bytes. Redirect targets are
 * relative, percent-encoded, and keep the query string. Read failures are mapped by kind to 404,
 * 403 or 500; only ServeStatic touches the tree, and the other helpers are pure string work.
 */
#include "handler/static_files.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"

#include "handler/http_error.h"
#include "handler/ranges.h"

namespace handler {

namespace {

// The one type used for both answers to "/": the tree's index.html and the built-in page.
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// Answered for "/" when the tree has no index.html, so the program shows it
// is alive even before the page has been built.
constexpr std::string_view kBuiltinPage =
    "<!doctype html>\n"
    "<html lang=\"ru\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>rechevik</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>я жив</h1>\n"
    "<p>web/ не найден рядом с бинарём — используется встроенная страница.</p>\n"
    "</body>\n"
    "</html>\n";

// ext includes the dot and is lower case, because ContentTypeByName lowercases the extension
// before comparing.
struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// The types a browser needs for the page's own files.
constexpr TypeEntry kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// Trailing slashes are dropped before the last element is taken, so "/a/b//" gives "b" and a name
// with no slash comes back whole.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Location values are relative ("./", "name/", "../name"); the name is
// percent-encoded so that no decoded byte of the request reaches a header raw.
std::string escapeLocation(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits and the listed punctuation stay literal. Everything else becomes %XX,
    // including '%', space, '?', '#', CR, LF and every byte of a multibyte letter: a space becomes
    // "%20", and the UTF-8 bytes D0 A1 become "%D0%A1".
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The query, taken from the first '?' of the raw target, is appended after escaping, so it
// survives the move. Status 301 marks the move as permanent for the browser.
void redirect(const httplib::Request& req, httplib::Response& res, std::string_view to) {
  std::string location = escapeLocation(to);
  size_t q = req.target.find('?');
  if (q != std::string::npos) location += req.target.substr(q);
  res.status = 301;
  res.set_header("Location", location);
}

// The extension table wins; the bytes are sniffed only when the name gives no known type.
void serveBytes(const httplib::Request& req, httplib::Response& res, std::string_view name, std::string body) {
  std::string_view type = ContentTypeByName(name);
  if (type.empty()) type = SniffContentType(body);
  ServeBody(req, res, std::move(body), std::string(type));
}

// A missing file gives the usual 404, a permission error 403, and any other read failure 500.
void answerReadError(httplib::Response& res, const base::Error& err) {
  if (base::Is(err, base::ErrNotExist)) return NotFound(res);
  if (base::Is(err, base::ErrPermission)) return WriteError(res, "403 Forbidden", 403);
  WriteError(res, "500 Internal Server Error", 500);
}

}  // namespace

// Only the last dot of the last element counts: "a.tar.gz" gives ".gz", "dir.d/file" gives
// nothing, and "Shot.PNG" is lowercased to ".png" and gives image/png.
std::string_view ContentTypeByName(std::string_view name) {
  std::string_view base = baseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const TypeEntry& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view data) {
  // Only the first 512 bytes are examined. A control byte below 0x20 other than tab, LF, CR, FF or
  // ESC means binary. Bytes from 0x80 up count as text, so UTF-8 passes, and empty data is text.
  std::string_view head = data.substr(0, 512);
  for (unsigned char c : head) {
    bool binary = c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B;
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string CleanURLPath(std::string_view p) {
  // A URL path is always rooted: ".." never climbs above "/".
  std::string rooted = "/";
  rooted += p;
  // Prefixing "/" to an already rooted path gives "//a", which the cleaning folds back to "/a".
  // For example, "/x/../../y" comes out as "/y".
  return base::CleanPath(rooted);
}

void ServeStatic(const platform::FileTree& files, const httplib::Request& req,
                 httplib::Response& res) {
  if (req.path == "/") {
    auto index = files.ReadFile("index.html");
    // The status is 200 either way: any failure to read index.html, not only its absence, yields
    // the built-in page.
    res.status = 200;
    if (index.ok()) {
      res.set_content(std::move(index).value(), std::string(kHTMLType));
    } else {
      res.set_content(std::string(kBuiltinPage), std::string(kHTMLType));
    }
    return;
  }

  std::string url = req.path.empty() || req.path[0] != '/' ? "/" + req.path : req.path;
  // Checked on the raw path before cleaning. The relative "./" resolves against "/a/index.html" to
  // "/a/", and "/index.html" goes to "/".
  if (url.ends_with("/index.html")) return redirect(req, res, "./");

  std::string name = CleanURLPath(url);
  // The cleaned name is rooted, so its leading slash is cut to get a tree-relative path:
  // "/css/app.css" becomes "css/app.css", and "/" becomes "." for the top of the tree.
  std::string rel = name == "/" ? "." : name.substr(1);

  if (files.IsDir(rel)) {
    // The trailing slash is judged on the raw URL. "/docs" redirects to the relative "docs/",
    // which the browser resolves to "/docs/".
    if (!url.ends_with('/')) return redirect(req, res, std::string(baseName(url)) + "/");
    std::string indexPath = rel == "." ? "index.html" : rel + "/index.html";
    auto index = files.ReadFile(indexPath);
    if (!index.ok()) return NotFound(res);  // folders are not listed
    return serveBytes(req, res, indexPath, std::move(index).value());
  }

  auto body = files.ReadFile(rel);
  if (!body.ok()) return answerReadError(res, body.error());
  // A file asked for with a trailing slash, such as "/app.css/", is sent to "../app.css", which
  // resolves to "/app.css". The read comes first, so a missing file answers 404 rather than
  // redirecting.
  if (url.ends_with('/')) {
    std::string_view base = baseName(url);
    return redirect(req, res, "../" + std::string(base == "/" || base == "." ? "" : base));
  }
  // rel, not the URL, picks the type, so the served file's own extension decides.
  serveBytes(req, res, rel, std::move(body).value());
}

}  // namespace handler
