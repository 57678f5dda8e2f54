// Files for tests: a fresh folder per test, and whole files read and
// written without ceremony.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

// A fresh folder, removed with everything in it when the fixture goes.
class TempDir {
 public:
  // A new folder "<prefix>-XXXXXX" under the system's temporary directory;
  // throws when none can be made.
  explicit TempDir(std::string_view prefix = "rech-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The bytes of the file at `path`; "" when it cannot be read, so that a
// test fails on the content.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file at `path` as 32-bit floats in the machine's byte order (raw
// audio samples); a cut-off last sample is dropped, and a file that cannot
// be read gives none.
inline std::vector<float> ReadFloats(const std::filesystem::path& path) {
  const std::string bytes = ReadText(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Replaces the file at `path` with `bytes`, making its folder first;
// throws when it cannot.
inline void WriteText(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace base::testing
