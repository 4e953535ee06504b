// The multipart form writer and the query helpers.
#include <gtest/gtest.h>

#include "pkg/platform/multipart.h"
#include "pkg/platform/url_query.h"

namespace {

TEST(MultipartWriterTest, LayoutOfFieldsAndFiles) {
  platform::MultipartWriter w;
  const std::string b = w.Boundary();
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(platform::MultipartWriter().Boundary(), b);
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=" + b);
  w.WriteField("model", "whisper-1");
  w.WriteField("na\"me\\", "");
  w.WriteFile("file", "a.wav", std::string("\0\r\n--", 5));
  EXPECT_EQ(w.Close(), "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"na\\\"me\\\\\"\r\n\r\n\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           std::string("\0\r\n--", 5) + "\r\n--" + b + "--\r\n");
}

TEST(UrlQueryTest, EncodeAndParse) {
  struct Case {
    std::string raw;
    std::string encoded;  // after ParseQuery then EncodeQuery
  } cases[] = {
      {"", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"a=1&a=0", "a=1&a=0"},  // values keep their order
      {"q=a+b%26c&k", "k=&q=a+b%26c"},
      {"bad=%zz&good=1&semi=1;x=2", "good=1"},
      {"%C3%B1=%E2%82%AC~-_.", "%C3%B1=%E2%82%AC~-_."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(platform::EncodeQuery(platform::ParseQuery(c.raw)), c.encoded);
  }
  EXPECT_EQ(platform::QueryEscape("a b/?=&é"), "a+b%2F%3F%3D%26%C3%A9");
}

TEST(UrlQueryTest, ParseURL) {
  auto u = platform::ParseURL("https://h:1/p/a?x=1&y=2#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->base, "https://h:1/p/a");
  EXPECT_EQ(u->rawQuery, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  u->rawQuery = "z=3";
  EXPECT_EQ(u->String(), "https://h:1/p/a?z=3#frag");
  EXPECT_EQ(platform::ParseURL("http://h/\x01").error().Message(),
            "parse \"http://h/\x01\": net/url: invalid control character in URL");
  EXPECT_EQ(platform::ParseURL("http://h/%4").error().Message(), "parse \"http://h/%4\": invalid URL escape \"%4\"");
}

}  // namespace
