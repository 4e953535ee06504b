#include "pkg/platform/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/platform/unicode_print_table.h"

namespace platform {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the fraction v / 10^prec (".5", ".000123") in front of `out`, dropping trailing zeros and the point
// itself when the fraction is zero, and returns v / 10^prec. Digits are truncated, never rounded, so a
// duration is never shown longer than it is.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) {
    frac.push_back('.');
    std::reverse(frac.begin(), frac.end());
    out.insert(0, frac);
  }
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

bool isPrintable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto* begin = internal::kPrintableRanges;
  const auto* end = begin + internal::kPrintableRangeCount;
  // First range whose upper bound is not below cp.
  const auto* it = std::lower_bound(begin, end, cp,
                                    [](const internal::CodePointRange& r, uint32_t v) { return r.hi < v; });
  return it != end && it->lo <= cp;
}

void appendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void appendScalar(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    // A generic decode reads every number as a double, whatever its spelling.
    case nlohmann::json::value_t::number_integer:
      out += FormatFloat(static_cast<double>(v.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += FormatFloat(static_cast<double>(v.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatFloat(v.get<double>());
      return;
    default:  // null, and kinds a decode never produces
      out += "<nil>";
      return;
  }
}

// Walks the value with an explicit stack: error bodies come from remote peers, and a deeply nested one must
// not exhaust the thread's stack.
void appendValue(std::string& out, const nlohmann::json& root) {
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Frame> stack;
  auto open = [&](const nlohmann::json& v) {
    if (v.is_object()) {
      out += "map[";
    } else if (v.is_array()) {
      out.push_back('[');
    } else {
      appendScalar(out, v);
      return;
    }
    stack.push_back(Frame{&v, v.cbegin()});
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      out.push_back(']');
      stack.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out.push_back(' ');
    // nlohmann::json keeps object members in a std::map, so iteration is already ascending by bytes.
    if (top.container->is_object()) {
      out += top.next.key();
      out.push_back(':');
    }
    const nlohmann::json& child = *top.next;
    ++top.next;  // before open(), which may grow the stack and move `top`
    open(child);
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative value exact.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks so the number keeps an integer part: 1.2ms, 150µs, 12ns.
    int prec;
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\xC2\xB5s";  // U+00B5 micro sign
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

void appendEscaped(std::string& out, std::string_view text, bool escapeQuotes) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = DecodeUTF8(text, i, cp);
    if (len == 0) {
      // Each byte that does not start a valid sequence is shown on its own.
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (escapeQuotes && (cp == '"' || cp == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(text.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            appendHexEscape(out, 'x', cp, 2);
          } else if (cp < 0x10000) {
            appendHexEscape(out, 'u', cp, 4);
          } else {
            appendHexEscape(out, 'U', cp, 8);
          }
      }
    }
    i += len;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  appendEscaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // The shortest digits that read back to v, in d.ddde±XX form.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t ePos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);

  // Plain decimal layout of the same digits.
  std::string out;
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c == '-') {
      out.push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  const int nd = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (nd <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

std::string FormatJSONValue(const nlohmann::json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string FormatNoValue() { return "<nil>"; }

std::string ClipText(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  const size_t full = text.size();
  size_t cut = maxBytes;
  // Back off continuation bytes so the kept part ends on a whole character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "... (" + std::to_string(full) + " bytes)";
}

}  // namespace platform
