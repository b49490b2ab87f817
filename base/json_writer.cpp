/*
 * Builds JSON text by appending to one output string, placing the commas itself. Each key or value
 * first goes through separate(), which decides on a comma from a stack with one flag per open
 * container and from the flag key() sets. Keys and string values share append_string() for quoting
 * and escaping.
 */
#include <string>

#include "base/json.h"
#include "base/json_scan.h"

namespace quillmar::json {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  // Each round copies a plain run whole, then escapes the byte that ended it; an empty string
  // yields just the two quotes.
  for (;;) {
    const std::size_t i = find_special(s, start);
    out.append(s.substr(start, i - start));
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    start = i + 1;
  }
  out.push_back('"');
}

void Writer::separate() {
  // The value after a key takes no comma: key() has already separated the pair.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::begin_object() {
  // Must precede the push, so that the comma follows the parent's flag and not the new
  // container's.
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace quillmar::json
