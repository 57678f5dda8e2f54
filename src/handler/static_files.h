// The web UI's files: the catch-all route of the HTTP interface.
#pragma once

#include <string_view>

#include "platform/file_tree.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace handler {

// Serves the request from the UI's file tree.
//
// The path "/" gives index.html of the tree, or a small built-in page when
// the tree has none (the page is not built, or not found beside the
// program), so a fresh checkout still answers. Any other path is served as
// a static file: the URL path is cleaned first (so ".." never climbs above
// the tree), ".../index.html" redirects to its folder, a folder without a
// trailing slash redirects to one, a folder is served through its
// index.html, and anything missing answers 404 "404 page not found".
// Folders are never listed.
//
// Any method is answered; the server leaves out the body for HEAD.
void ServeStatic(const platform::FileTree& files, const httplib::Request& req,
                 httplib::Response& res);

// The content type for a file name, from its extension (case-insensitive);
// empty when the extension is not known.
std::string_view ContentTypeByName(std::string_view name);

// The content type of data whose name tells nothing: text when it looks
// like text, else "application/octet-stream".
std::string_view SniffContentType(std::string_view data);

// Cleans a slash-separated URL path the textual way: repeated slashes and
// "." elements go, ".." removes the element before it and never climbs
// above the top; the result begins with "/" and keeps no trailing slash
// (except for "/" itself).
std::string CleanURLPath(std::string_view p);

}  // namespace handler
