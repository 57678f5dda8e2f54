// The one JSON writer for everything the program emits.
//
// Output is byte-exact and stable: members in the order written; strings
// with '<', '>', '&' as \u003c \u003e \u0026, U+2028/U+2029 escaped, control
// characters as \n \r \t or \u00XX, invalid UTF-8 replaced by U+FFFD;
// integers as integers; doubles as the shortest digits that read back to the
// same value, plain decimal for 1e-6 <= |x| < 1e21 (and 0), exponent form
// (1e-7, 1e+21) otherwise. NaN and infinities make Finish() fail.
//
// Indent "" gives compact output; "  " the two-space layout with empty
// objects and arrays written as {} and [].
//
//   base::JsonWriter w("  ");
//   w.BeginObject(); w.Key("name"); w.String(n); w.EndObject();
//   auto text = w.Finish();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

extern const Error ErrUnsupportedValue;  // "json: unsupported value"

class JsonWriter {
 public:
  explicit JsonWriter(std::string indent = "") : indent_(std::move(indent)) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts already-encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  // The text; fails when a value could not be written.
  Result<std::string> Finish();

 private:
  void BeforeValue();
  void NewLine();
  struct Level {
    bool array;
    bool empty = true;
  };
  std::string indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  Error err_;
};

// Appends s as a JSON string literal (with quotes).
void AppendJsonString(std::string& out, std::string_view s);
// The number text of a double as described above; false for NaN/Inf.
bool FormatJsonDouble(double v, std::string& out);

}  // namespace base
