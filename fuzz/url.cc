// The URL helpers and the check of service settings: any text splits, escapes and parses without a crash;
// a query written back reads the same; escaping round-trips; a service URL that passes the check holds no
// white space or control character (it goes into request lines and headers).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "pkg/app/agent_settings.h"
#include "pkg/platform/url_query.h"

namespace {

bool hasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.Byte();
  const std::string text(in.Rest());
  switch (choice % 3) {
    case 0: {
      auto url = platform::ParseURL(text);
      if (!url.ok()) break;
      const std::string written = url->String();
      auto again = platform::ParseURL(written);
      FUZZ_CHECK(again.ok());
      FUZZ_CHECK(again->String() == written);
      const platform::QueryValues query = platform::ParseQuery(url->rawQuery);
      FUZZ_CHECK(platform::ParseQuery(platform::EncodeQuery(query)) == query);
      break;
    }
    case 1: {
      auto unescaped = platform::QueryUnescape(platform::QueryEscape(text));
      FUZZ_CHECK(unescaped.ok());
      FUZZ_CHECK(*unescaped == text);
      (void)platform::QueryUnescape(text);
      break;
    }
    default: {
      auto checked = choice % 2 == 0 ? agent::ParseServiceURL("AGENT_URL", text, {"https", "http"})
                                     : agent::ParseServiceURL("AGENT_URL", text, {"wss", "ws"});
      if (checked.ok()) FUZZ_CHECK(!hasSpaceOrControl(*checked));
      break;
    }
  }
  return 0;
}
