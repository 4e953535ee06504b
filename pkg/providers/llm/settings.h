// Connection settings shared by the language-model adapters.
#pragma once

#include <memory>
#include <string>

#include "pkg/platform/http_client.h"

namespace providers::llm {

struct LLMSettings {
  // Scheme, host and optional port ("http://127.0.0.1:18080") to which the adapter's fixed path is
  // appended; empty means the service's real host.
  std::string baseURL;
  // The client requests go through; empty means the process-wide platform::DefaultHttpClient().
  std::shared_ptr<platform::HttpClient> client;
};

}  // namespace providers::llm
