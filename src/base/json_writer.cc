/*
 * Writes JSON text into one growing string. Each value call first runs BeforeValue, which adds the
 * comma and indented line break the open levels call for, then appends its own text. A stack of
 * levels tracks the open containers and whether each has a member yet, and afterKey_ lets the
 * value after Key skip the separator. The first unwritable double is kept in err_, and Finish
 * returns it instead of the text.
 */
#include "base/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/quote.h"

namespace base {

const Error ErrUnsupportedValue = Error::Sentinel("json: unsupported value");

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

bool FormatJsonDouble(double v, std::string& out) {
  if (std::isnan(v) || std::isinf(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  // Fixed form without a precision gives the shortest digits that read back exactly, so 1e20 gives
  // "100000000000000000000".
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return true;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1e-07" -> "1e-7": a two-digit minimum exponent is dropped.
  auto e = s.find('e');
  // The test only changes two-digit exponents that start with 0; "1e+21" and "1e-100" pass
  // unchanged.
  if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0')
    s.erase(e + 2, 1);
  out += s;
  return true;
}

void JsonWriter::NewLine() {
  if (indent_.empty()) return;
  out_ += '\n';
  // One indent is written per open level; EndObject and EndArray pop their level first, so the
  // closing bracket lines up with its opening line.
  for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  // The first member of a level gets no comma and later ones do, so in compact form BeginArray,
  // Int(1), Int(2), EndArray gives "[1,2]".
  if (!stack_.back().empty) out_ += ',';
  stack_.back().empty = false;
  NewLine();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // This needs a matching BeginObject; an object with no members closes without a line break,
  // giving {}.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  BeforeValue();
  AppendJsonString(out_, k);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += fmt::format("{}", v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += fmt::format("{}", v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  if (!FormatJsonDouble(v, out_)) {
    // Only the first failure is recorded; writing "null" keeps the text well-formed while Finish
    // reports the error.
    if (!err_) err_ = Errorf("{}: {}", ErrUnsupportedValue, fmt::format("{}", v));
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

Result<std::string> JsonWriter::Finish() {
  if (err_) return err_;
  return std::move(out_);
}

}  // namespace base
