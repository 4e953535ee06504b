/*
 * These tests cover the JSON helpers. EncodeJSON writes compact text, escapes the characters <, >
 * and &, and turns invalid UTF-8 into U+FFFD. It keeps insertion order for ordered_json and sorted
 * keys for json. DecodeJSON and DecodeOrderedJSON return errors instead of throwing, and they
 * refuse nesting past kMaxJSONDepth before building any value.
 */
#include "pkg/platform/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace platform {
namespace {

TEST(EncodeJSON, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\r\x01", R"("line\nbreak\ttab\r\u0001")"},
      {"back\\slash", R"("back\\slash")"},
      {"ñandú 日本", "\"ñandú 日本\""},  // valid UTF-8 is written as is
      // Invalid UTF-8 becomes U+FFFD instead of failing the whole document.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
  };
  // Both json flavours must give identical bytes for a lone string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeJSON(nlohmann::json(c.in)), c.want);
    EXPECT_EQ(EncodeJSON(nlohmann::ordered_json(c.in)), c.want);
  }
}

TEST(EncodeJSON, RecordsKeepFieldOrderMapsSortKeys) {
  nlohmann::ordered_json record;
  record["role"] = "user";
  record["content"] = "hi <3";
  record["meta"] = {{"z", 1}, {"a", 2}};
  // ordered_json keeps insertion order at every level, so meta stays z then a.
  EXPECT_EQ(EncodeJSON(record), R"({"role":"user","content":"hi \u003c3","meta":{"z":1,"a":2}})");

  nlohmann::json map;
  map["model"] = "m";
  map["b"] = nlohmann::json::array({1, 2});
  map["a"] = {{"y", true}, {"x", nullptr}};
  // nlohmann::json stores object keys sorted, so the output is a, b, model whatever the insertion
  // order.
  EXPECT_EQ(EncodeJSON(map), R"({"a":{"x":null,"y":true},"b":[1,2],"model":"m"})");
}

TEST(EncodeJSON, NumberForms) {
  // A double with an integral value keeps ".0" so it stays distinct from the integer 1.
  EXPECT_EQ(EncodeJSON(nlohmann::json(1.0)), "1.0");
  EXPECT_EQ(EncodeJSON(nlohmann::json(1)), "1");
  EXPECT_EQ(EncodeJSON(nlohmann::json(0.7)), "0.7");
  EXPECT_EQ(EncodeJSON(nlohmann::json(-3)), "-3");
}

TEST(SortKeys, ReordersOneLevel) {
  nlohmann::ordered_json obj;
  obj["b"] = 1;
  obj["a"] = {{"z", 1}, {"y", 2}};
  obj["C"] = 3;
  // Only the top level is sorted: "C" comes before "a" by byte value, while a's members stay z
  // then y.
  EXPECT_EQ(EncodeJSON(SortKeys(obj)), R"({"C":3,"a":{"z":1,"y":2},"b":1})");
  EXPECT_EQ(EncodeJSON(SortKeys(nlohmann::ordered_json::array({2, 1}))), "[2,1]");  // not an object: unchanged
}

TEST(DecodeJSON, ReportsErrorsWithoutThrowing) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "nul", "{} trailing", "<html>"}) {
    SCOPED_TRACE(bad);
    auto v = DecodeJSON(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().Message().find("invalid json"), std::string::npos) << v.error().Message();
    EXPECT_FALSE(DecodeOrderedJSON(bad).ok());
  }
  auto ok = DecodeOrderedJSON(R"({"z":1,"a":[true]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->begin().key(), "z");  // ordered decode keeps document order
  EXPECT_EQ(EncodeJSON(*ok), R"({"z":1,"a":[true]})");
}

TEST(DecodeJSON, InvalidUTF8InStringsReadsAsReplacementCharacters) {
  // The bytes \xff and \xc3 each become one U+FFFD, and the three-byte encoded surrogate becomes
  // three of them.
  for (auto decoded : {DecodeJSON("{\"t\":\"a\xff\xc3z\"}"), DecodeJSON("[\"\xed\xa0\x80\"]")}) {
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ(EncodeJSON(*decoded), decoded->is_object() ? "{\"t\":\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"}"
                                                         : "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]");
  }
}

TEST(DecodeJSON, NestingIsBoundedBeforeAnythingIsBuilt) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The 1000 brackets sit inside a string, next to an escaped quote, so they must not count toward
  // depth.
  const std::string deepInString = "[\"" + std::string(1000, '[') + "\\\"{\"]";  // brackets in a string
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxJSONDepth), true},
      {nested(kMaxJSONDepth + 1), false},
      {R"({"a":)" + nested(kMaxJSONDepth - 1) + "}", true},
      {R"({"a":)" + nested(kMaxJSONDepth) + "}", false},
      {nested(60000), false},  // the size that overflowed the stack when the value was copied
      {std::string(60000, '['), false},
      {deepInString, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto v = DecodeJSON(c.text);
    auto ordered = DecodeOrderedJSON(c.text);
    EXPECT_EQ(v.ok(), c.ok);
    EXPECT_EQ(ordered.ok(), c.ok);
    // The message names the limit of 64 and the byte where the limit was passed.
    if (!c.ok) {
      EXPECT_EQ(v.error().Message().rfind("invalid json: nested deeper than 64 levels at byte ", 0), 0u)
          << v.error().Message();
    }
  }
}

TEST(CheckJSONDepth, NamesTheByteWhereTheLimitWasPassed) {
  // The object is level 1 and the three brackets are levels 2 to 4, so the third bracket passes
  // the limit of 3.
  EXPECT_EQ(CheckJSONDepth(R"({"a":[[[1]]]})", 3).Message(), "invalid json: nested deeper than 3 levels at byte 8");
  // The brackets inside the string are skipped, so the depth never exceeds 3 and the returned
  // Error is empty.
  EXPECT_FALSE(CheckJSONDepth(R"({"a":[["]]]]]]"]]})", 3));
}

TEST(EscapeHTMLInJSON, OnlyTheThreeCharacters) {
  EXPECT_EQ(EscapeHTMLInJSON(R"({"a":"x<y>z&"})"), R"({"a":"x\u003cy\u003ez\u0026"})");
  EXPECT_EQ(EscapeHTMLInJSON(R"({"plain":1})"), R"({"plain":1})");
}

}  // namespace
}  // namespace platform
