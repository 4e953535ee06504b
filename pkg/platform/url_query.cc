#include "pkg/platform/url_query.h"

#include <cctype>

namespace platform {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first malformed escape in `s` ("%zz", "%a" at the end), or "" when all are well formed.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return "";
}

}  // namespace

std::string SplitURL::String() const {
  std::string out = base;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<SplitURL> ParseURL(std::string_view url) {
  auto fail = [&](const std::string& why) { return NewError("parse \"" + std::string(url) + "\": " + why); };
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  SplitURL out;
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.base = std::string(rest);
  if (std::string bad = badEscape(out.base); !bad.empty()) return fail("invalid URL escape \"" + bad + "\"");
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += ch;
    } else if (ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  if (std::string bad = badEscape(s); !bad.empty()) return NewError("invalid URL escape \"" + bad + "\"");
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues values;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    if (auto amp = rawQuery.find('&'); amp != std::string_view::npos) {
      pair = rawQuery.substr(0, amp);
      rawQuery = rawQuery.substr(amp + 1);
    } else {
      rawQuery = {};
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k.ok() || !v.ok()) continue;
    values[*k].push_back(*v);
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, vals] : values) {
    std::string k = QueryEscape(key);
    for (const auto& v : vals) {
      if (!out.empty()) out += '&';
      out += k + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace platform
