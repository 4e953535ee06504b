/*
 * Builds a multipart/form-data body in memory. The constructor picks a random boundary. Each
 * WriteField or WriteFile call appends one part with its headers, and Close appends the final
 * delimiter and hands the body over by move.
 */
#include "pkg/platform/multipart.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace platform {

namespace {

// Backslash-escapes '\' and '"' so a name stays inside its quoted header value.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

MultipartWriter::MultipartWriter() {
  std::array<unsigned char, 30> raw{};
  // 30 random bytes give a 60-character hex boundary.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::random_device rd;  // the kernel's generator; only reached if OpenSSL's fails
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    boundary_ += kHex[b >> 4];
    boundary_ += kHex[b & 15];
  }
}

std::string MultipartWriter::FormDataContentType() const { return "multipart/form-data; boundary=" + boundary_; }

void MultipartWriter::beginPart() {
  // The CRLF before a delimiter ends the previous part, so the first delimiter has none.
  body_ += anyPart_ ? "\r\n--" : "--";
  body_ += boundary_;
  body_ += "\r\n";
  anyPart_ = true;
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  beginPart();
  body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
  body_ += value;
}

void MultipartWriter::WriteFile(std::string_view fieldName, std::string_view fileName, std::string_view content) {
  beginPart();
  body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(fieldName) + "\"; filename=\"" +
           escapeQuotes(fileName) + "\"\r\n";
  body_ += "Content-Type: application/octet-stream\r\n\r\n";
  body_ += content;
}

std::string MultipartWriter::Close() {
  // With no parts written, the body is just "--" boundary "--\r\n".
  body_ += anyPart_ ? "\r\n--" : "--";
  body_ += boundary_;
  body_ += "--\r\n";
  return std::move(body_);
}

}  // namespace platform
