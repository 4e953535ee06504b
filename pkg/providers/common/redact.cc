#include "pkg/providers/common/redact.h"

namespace providers {

std::string RedactSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kRedactedKey);
    pos += kRedactedKey.size();
  }
  return text;
}

namespace {

bool mentions(const platform::Error& err, std::string_view secret) {
  for (platform::Error e = err; e; e = e.Cause()) {
    if (e.Message().find(secret) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

platform::Error RedactError(const platform::Error& err, std::string_view secret) {
  if (!err || secret.empty() || !mentions(err, secret)) return err;
  platform::Error cause = RedactError(err.Cause(), secret);
  std::string text = RedactSecret(err.Message(), secret);
  return cause ? platform::WrapError(std::move(text), cause) : platform::NewError(std::move(text));
}

}  // namespace providers
