#include "pkg/platform/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/platform/json.h"

namespace platform {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDuration, ShortFormWithUnit) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12ns, "12ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1100ns, "1.1\xC2\xB5s"},
      {150us, "150\xC2\xB5s"},
      {999999ns, "999.999\xC2\xB5s"},
      {1ms, "1ms"},
      {2200us, "2.2ms"},
      {850ms, "850ms"},
      {999999999ns, "999.999999ms"},  // digits are kept, never rounded up to 1s
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1500000001ns, "1.500000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {123s, "2m3s"},
      {minutes(2) + milliseconds(3), "2m0.003s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3400ms, "1h2m3.4s"},
      {hours(100), "100h0m0s"},
      {-1500ms, "-1.5s"},
      {-850ms, "-850ms"},
      {-1ns, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hola, ¿qué tal?", R"("hola, ¿qué tal?")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[K", R"("\x1b[K")"},
      {"\x7f", R"("\x7f")"},
      // Printable non-ASCII is kept as written: letters, combining marks, CJK, symbols outside the BMP.
      {"e\xCC\x81 日本語 😀 €", "\"e\xCC\x81 日本語 😀 €\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a well-formed U+FFFD is an ordinary character
      // Valid code points that do not print.
      {"\xC2\x85", R"("\u0085")"},             // C1 control
      {"\xC2\xA0", R"("\u00a0")"},             // no-break space
      {"\xC2\xAD", R"("\u00ad")"},             // soft hyphen (format)
      {"\xE2\x80\x8B", R"("\u200b")"},         // zero-width space
      {"\xE2\x80\xA8", R"("\u2028")"},         // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},         // byte-order mark
      {"\xCD\xB8", R"("\u0378")"},             // unassigned
      {"\xEE\x80\x80", R"("\ue000")"},         // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      // Invalid UTF-8: every offending byte on its own.
      {"a\xFFz", R"("a\xffz")"},
      {"\xE2\x82", R"("\xe2\x82")"},           // truncated sequence
      {"\xE2\x82z", R"("\xe2\x82z")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},           // overlong '/'
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80\xC3\xB1", R"("\x80ñ")"},          // a stray continuation byte does not swallow the next rune
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatFloat, ShortestDigitsWithExponentOutsideMinus4To5) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},  // decimal exponent 6: first with an exponent
      {1234567, "1.234567e+06"},
      {-1e6, "-1e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0001, "0.0001"},  // decimal exponent -4: last without one
      {0.00012, "0.00012"},
      {9.999e-5, "9.999e-05"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(FormatJSONValue, DecodedBodies) {
  struct Case {
    const char* body;
    const char* want;  // nullptr: the body does not decode
  };
  const Case cases[] = {
      {"{}", "map[]"},
      {"[]", "[]"},
      {"null", "<nil>"},
      {"\"text\"", "text"},
      {"true", "true"},
      {R"({"error":{"message":"Invalid API key","type":"invalid_request_error","code":401}})",
       "map[error:map[code:401 message:Invalid API key type:invalid_request_error]]"},
      {R"({"b":1,"a":2,"B":3,"":0})", "map[:0 B:3 a:2 b:1]"},  // ascending bytes: upper case first
      {R"([1,"a b",false,null,[2.5,{}],{"k":[]}])", "[1 a b false <nil> [2.5 map[]] map[k:[]]]"},
      {R"({"n":[1000000,123456,0.0001,0.000015,1.0,-0.5]})", "map[n:[1e+06 123456 0.0001 1.5e-05 1 -0.5]]"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9.223372036854776e+18"},
      {R"({"html":"<b>&amp;</b>"})", "map[html:<b>&amp;</b>]"},
      // Bodies that do not decode; the caller prints FormatNoValue() for them.
      {"<html><body>503 Service Unavailable</body></html>", nullptr},
      {"[1e400]", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = DecodeJSON(c.body);
    if (c.want == nullptr) {
      EXPECT_FALSE(v.ok());
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(FormatJSONValue(*v), c.want);
  }
  EXPECT_EQ(FormatNoValue(), "<nil>");
}

TEST(FormatJSONValue, DeepNestingDoesNotExhaustTheStack) {
  // Decoding refuses such depth, but a value built in code may still reach the formatter.
  const size_t depth = 100000;  // far past what a recursive walk fits in an 8 MiB stack
  nlohmann::json v = nlohmann::json::array();
  for (size_t i = 1; i < depth; ++i) v = nlohmann::json::array({std::move(v)});
  EXPECT_EQ(FormatJSONValue(v), std::string(depth, '[') + std::string(depth, ']'));
}

TEST(ClipText, KeepsWholeCharactersAndSaysTheFullLength) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 5, "longe... (6 bytes)"},
      {"ab" + e + "cd", 3, "ab... (6 bytes)"},  // the cut would split the é
      {"ab" + e + "cd", 4, "ab" + e + "... (6 bytes)"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClipText(c.text, c.max), c.want);
  }
  EXPECT_EQ(ClipText(std::string(400000, '[')).size(), kMaxErrorBodyBytes + std::string("... (400000 bytes)").size());
}

}  // namespace
}  // namespace platform
