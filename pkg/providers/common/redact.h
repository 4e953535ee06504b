// Keeping credentials out of error texts.
//
// Services echo what they were sent: an answer to a bad key may quote the key in its body, and adapters put
// bodies into their error texts. Every adapter passes the errors it returns through RedactError with its own
// key, so no error text, log line or diagnostic built from them carries the key. Usable by any adapter
// (transcription, language model, synthesis). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/error.h"

namespace providers {

// What stands in place of a key.
inline constexpr std::string_view kRedactedKey = "[redacted]";

// `text` with every occurrence of `secret` replaced by kRedactedKey. An empty secret changes nothing.
std::string RedactSecret(std::string text, std::string_view secret);

// `err` itself when neither it nor any cause mentions `secret` (so identity tests such as Is(ErrCanceled)
// keep working); otherwise an error with the redacted text whose causes are redacted the same way.
platform::Error RedactError(const platform::Error& err, std::string_view secret);

}  // namespace providers
