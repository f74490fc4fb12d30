// The JSON that the bridge sends to the web page and the command line prints:
// compact (or indented for people), keys in the order the record lists them,
// invalid UTF-8 shown as U+FFFD, and "<", ">", "&", U+2028 and U+2029 escaped
// so that a reply can never be read as markup or break a script literal.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vero {

// Compact JSON without a trailing line feed; "{}" when the value cannot be
// encoded (it holds a discarded value, or the encoder failed).
std::string encodeJSON(const nlohmann::ordered_json& value);

// The same with two spaces of indent per level, for the command line.
std::string encodeJSONIndented(const nlohmann::ordered_json& value);

// The body of every refusal and failure the bridge answers with.
struct ErrorBody {
  std::optional<std::string> advice;  // written only when present
  std::string error;                  // a short machine word: "host", "busy", a device code...
  std::string message;                // one sentence for people

  nlohmann::ordered_json ToJSON() const;
};

}  // namespace vero
