/*
 * Exercises ServeStatic over an in-memory EmbeddedTree: content types, index.html for folders,
 * relative redirects that add or drop a trailing slash, plain-text 404s with nosniff, single byte
 * ranges, and escaping of the Location header. The serve helper builds a bare request and calls
 * ServeStatic directly, with no server in between. The last test repeats a miss and a HEAD over a
 * real loopback connection to see what reaches the wire.
 */
#include "handler/static_files.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace handler {
namespace {

// Entries holding NUL bytes are built with an explicit length, since a plain C string would stop
// at the first NUL. "blob" and "notes" both lack an extension yet get different types in the cases
// below, so their type follows from the bytes.
const platform::EmbeddedFile kSite[] = {
    {"index.html", "<title>ui</title>"},
    {"assets/app.js", "console.log(1)"},
    {"assets/Font.WOFF2", std::string_view("wOF2\0\1", 6)},
    {"docs/index.html", "<p>docs</p>"},
    {"blob", std::string_view("\x89PNG\0\0", 6)},
    {"notes", "plain words"},
};

httplib::Response serve(const platform::FileTree& tree, std::string target) {
  httplib::Request req;
  req.method = "GET";
  req.target = target;
  // Like httplib, the path drops the query while the target keeps it; redirects such as
  // "/docs/index.html?a=1" → "./?a=1" carry it over.
  req.path = target.substr(0, target.find('?'));
  httplib::Response res;
  ServeStatic(tree, req, res);
  return res;
}

TEST(ServeStatic, RootServesIndexOrBuiltinPage) {
  platform::EmbeddedTree site(kSite);
  auto res = serve(site, "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body, "<title>ui</title>");

  // A tree with no index.html still answers "/" with the built-in page.
  platform::EmbeddedTree empty;
  res = serve(empty, "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Fragments are searched one by one, so the page can change around them.
  for (std::string_view part : {"lang=\"ru\"", "<meta charset=\"utf-8\">", "<title>rechevik</title>",
                                "<h1>я жив</h1>",
                                "<p>web/ не найден рядом с бинарём — используется встроенная страница.</p>"}) {
    EXPECT_NE(res.body.find(part), std::string::npos) << part;
  }
}

TEST(ServeStatic, FilesRedirectsAndMisses) {
  platform::EmbeddedTree site(kSite);
  // Locations are relative to the requested path's folder: from "/notes/" a client resolves
  // "../notes" to "/notes", and "/index.html" → "./" resolves to "/". "/x/../assets//app.js" is
  // cleaned before lookup; "/assets/" has no index.html and gives 404, not a listing;
  // "/../../../etc/passwd" cleans to "/etc/passwd", which is absent.
  struct Case {
    std::string target;
    int status;
    std::string type;      // Content-Type, for 200
    std::string location;  // for 301
    std::string body;
  } cases[] = {
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "", "console.log(1)"},
      {"/assets/Font.WOFF2", 200, "font/woff2", "", std::string("wOF2\0\1", 6)},
      {"/blob", 200, "application/octet-stream", "", std::string("\x89PNG\0\0", 6)},
      {"/notes", 200, "text/plain; charset=utf-8", "", "plain words"},
      {"/docs/", 200, "text/html; charset=utf-8", "", "<p>docs</p>"},
      {"/x/../assets//app.js", 200, "text/javascript; charset=utf-8", "", "console.log(1)"},
      {"/index.html", 301, "", "./", ""},
      {"/docs/index.html?a=1", 301, "", "./?a=1", ""},
      {"/docs", 301, "", "docs/", ""},
      {"/assets?v=2", 301, "", "assets/?v=2", ""},
      {"/notes/", 301, "", "../notes", ""},
      {"/assets/", 404, "", "", "404 page not found\n"},  // no listing
      {"/missing.js", 404, "", "", "404 page not found\n"},
      {"/../../../etc/passwd", 404, "", "", "404 page not found\n"},
      {"/%0d%0aSet-Cookie:x", 404, "", "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = serve(site, c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.get_header_value("Content-Type"), c.type);
    }
    if (c.status == 301) {
      EXPECT_EQ(res.get_header_value("Location"), c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
    }
    // Redirect bodies are not compared.
    if (c.status != 301) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

// The page's files answer single byte ranges like the meeting files.
TEST(ServeStatic, ByteRanges) {
  platform::EmbeddedTree site(kSite);
  struct Case {
    const char* range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=2-5", 206, "ain ", "bytes 2-5/11"},
      {"bytes=-5", 206, "words", "bytes 6-10/11"},
      {"bytes=11-", 416, "запрошенный диапазон за концом файла\n", "bytes */11"},
      {"", 200, "plain words", ""},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = "GET";
    req.target = req.path = "/notes";
    if (*c.range) req.set_header("Range", c.range);
    httplib::Response res;
    ServeStatic(site, req, res);
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
    EXPECT_EQ(res.get_header_value("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(res.get_header_value("Accept-Ranges"), "bytes") << c.range;
  }
}

TEST(ServeStatic, RedirectNeverCarriesRawBytes) {
  // The file's folder name holds a space, CR and LF; asking for that folder without its slash
  // forces a redirect, and the Location must percent-encode those bytes, since raw CR LF would
  // split the header. The ":" stays as it is.
  const platform::EmbeddedFile files[] = {{"a b\r\nX: y/f", "z"}};
  platform::EmbeddedTree site(files);
  auto res = serve(site, "/a b\r\nX: y");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.get_header_value("Location"), "a%20b%0D%0AX:%20y/");
}

// Repeated slashes collapse, "." steps and trailing slashes drop, ".." is resolved but never
// climbs above "/", "..a" is an ordinary name, and an empty path becomes "/".
TEST(CleanURLPath, Forms) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/", "/"}, {"", "/"}, {"/a/b/", "/a/b"}, {"//a//b", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../..", "/"}, {"/a/b/../../../c", "/c"}, {"/..a/b", "/..a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanURLPath(c.in), c.out) << c.in;
}

// What the client receives on the wire, HEAD included.
TEST(ServeStatic, OverLoopback) {
  platform::EmbeddedTree site(kSite);
  httplib::Server server;
  // The ".*" route takes every GET; httplib also sends HEAD to Get handlers, which the HEAD check
  // below relies on.
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) { ServeStatic(site, req, res); });
  // Binds to a free port and returns it; a failed bind gives a non-positive value.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until stop(), so it runs on its own thread, joined at the end.
  std::thread serving([&] { server.listen_after_bind(); });

  httplib::Client client("127.0.0.1", port);
  auto missing = client.Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->get_header_value("X-Content-Type-Options"), "nosniff");

  auto head = client.Head("/assets/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // 14 is the length of "console.log(1)": HEAD reports the size but sends no body.
  EXPECT_EQ(head->get_header_value("Content-Length"), "14");

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace handler
