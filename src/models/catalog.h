// The built-in catalog of model files and its parsed form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace models {

// One model file of the catalog.
struct Entry {
  std::string id;       // key of progress and errors
  std::string name;     // display name
  std::string file;     // path relative to the models folder, '/'-separated
  int64_t sizeMB = 0;   // nominal size, shown when the file is present
  std::string sha256;   // 64 hex digits, any letter case
  std::string url;      // primary location
};

struct Catalog {
  std::string prefer;
  std::vector<Entry> models;  // in download order
};

// The catalog document compiled into the program.
std::string_view BuiltinCatalogJSON();

// Parses a catalog document. Entries whose file would leave the models folder
// (absolute, empty, "." or ".." elements) or whose digest is not 64 hex
// digits are refused, so a bad document can never write outside the folder.
base::Result<Catalog> ParseCatalog(std::string_view json);

// Reads a catalog document from a file and checks that it parses; the
// document comes back as read.
base::Result<std::string> ReadCatalogFile(const std::string& path);

// The second location of a file: mirror base + "/models/" + file. Empty when
// no mirror base is configured.
std::string MirrorURL(std::string_view mirrorBase, const Entry& e);

}  // namespace models
