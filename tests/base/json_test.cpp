// JSON encoding: compact output in record order, the escapes, U+FFFD for
// invalid UTF-8, "{}" for what cannot be encoded, and the error body.
#include "base/json.h"

#include <gtest/gtest.h>

namespace vero {
namespace {

using nlohmann::ordered_json;

TEST(JSON, CompactInInsertionOrderWithoutLineFeed) {
  ordered_json v = ordered_json::object();
  v["zeta"] = 1;
  v["alpha"] = ordered_json::array({true, nullptr, "x"});
  v["mid"] = ordered_json::object({{"b", 2}, {"a", 1.5}});
  EXPECT_EQ(encodeJSON(v), R"({"zeta":1,"alpha":[true,null,"x"],"mid":{"b":2,"a":1.5}})");
}

TEST(JSON, EscapesMarkupAndLineSeparatorsInsideStrings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      // Other characters of the same UTF-8 lead bytes stay as they are.
      {"wait\xE2\x80\xA6", "\"wait\xE2\x80\xA6\""},
      // The escaped quote does not end the string for the escaping pass.
      {"say \"<hi>\"", R"("say \"\u003chi\u003e\"")"},
      {"ctl\x01", R"("ctl\u0001")"},
      // Invalid UTF-8 becomes U+FFFD, written as the character itself.
      {"bad\xFF"
       "end",
       "\"bad\xEF\xBF\xBD"
       "end\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.in), c.want) << c.in;
}

TEST(JSON, EscapingFollowsStringsAcrossKeysAndBackslashes) {
  // A string ending in a backslash must not confuse where the next one starts.
  ordered_json v = ordered_json::object();
  v["a\\"] = "\\";
  v["<k>"] = "&";
  EXPECT_EQ(encodeJSON(v), R"({"a\\":"\\","\u003ck\u003e":"\u0026"})");
}

TEST(JSON, DiscardedValueAnywhereGivesEmptyObject) {
  ordered_json discarded(ordered_json::value_t::discarded);
  EXPECT_EQ(encodeJSON(discarded), "{}");
  ordered_json nested = ordered_json::object();
  nested["list"] = ordered_json::array({1, discarded});
  EXPECT_EQ(encodeJSON(nested), "{}");
  EXPECT_EQ(encodeJSONIndented(nested), "{}");
  // The same text inside a string is data, not a failure.
  EXPECT_EQ(encodeJSON("<discarded>"), R"("\u003cdiscarded\u003e")");
}

TEST(JSON, IndentedUsesTwoSpacesAndTheSameEscapes) {
  ordered_json v = ordered_json::object();
  v["name"] = "a<b";
  v["list"] = ordered_json::array({1, 2});
  v["empty"] = ordered_json::array();
  EXPECT_EQ(encodeJSONIndented(v),
            "{\n  \"name\": \"a\\u003cb\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": []\n}");
}

TEST(JSON, ErrorBodyKeyOrderAndOptionalAdvice) {
  EXPECT_EQ(encodeJSON(ErrorBody{.error = "busy", .message = "In use."}.ToJSON()),
            R"({"error":"busy","message":"In use."})");
  EXPECT_EQ(encodeJSON(ErrorBody{.advice = "Join the Wi-Fi.", .error = "no-device", .message = "Gone."}.ToJSON()),
            R"({"advice":"Join the Wi-Fi.","error":"no-device","message":"Gone."})");
}

}  // namespace
}  // namespace vero
