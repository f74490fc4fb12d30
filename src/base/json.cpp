// JSON encoding with the escapes every reply needs. The escapes are applied
// in one pass over the encoder's output: "<", ">", "&" and the two line
// separators can only occur inside strings there, since everything outside a
// string is punctuation, digits and the words true, false and null. The one
// exception is the encoder's "<discarded>" placeholder, which is not JSON;
// the same pass notices it outside a string and the value is refused.
#include "base/json.h"

#include <exception>
#include <string_view>

namespace vero {
namespace {

// The escaped text, or nothing when a "<" appears outside a string.
std::optional<std::string> escapeDumped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      if (c == '<') return std::nullopt;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inString = false;
    } else if (c == '<') {
      out += "\\u003c";
      continue;
    } else if (c == '>') {
      out += "\\u003e";
      continue;
    } else if (c == '&') {
      out += "\\u0026";
      continue;
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string encode(const nlohmann::ordered_json& value, int indent) {
  try {
    auto dumped = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto escaped = escapeDumped(dumped)) return std::move(*escaped);
  } catch (const std::exception&) {
  }
  return "{}";
}

}  // namespace

std::string encodeJSON(const nlohmann::ordered_json& value) { return encode(value, -1); }

std::string encodeJSONIndented(const nlohmann::ordered_json& value) { return encode(value, 2); }

nlohmann::ordered_json ErrorBody::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (advice) out["advice"] = *advice;
  out["error"] = error;
  out["message"] = message;
  return out;
}

}  // namespace vero
