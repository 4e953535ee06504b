// Reading service answers, shared by the transcription adapters. Stateless; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/platform/error.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/stt/settings.h"

namespace providers::stt {

// `baseURL` (or `defaultBase` when it is empty) without trailing slashes, followed by `path`.
std::string EndpointURL(const std::string& baseURL, const std::string& defaultBase, const std::string& path);

// The settings' client, or the process-wide default one.
std::shared_ptr<platform::HttpClient> ClientFor(const STTSettings& settings);

// The rest of the body as text, clipped to platform::kMaxErrorBodyBytes; on a read error, whatever was read
// before it.
std::string BodyText(platform::HttpResponse& response);

// The rest of the body decoded as one JSON value. Read and decoding errors are returned unchanged.
platform::Result<nlohmann::json> DecodeBody(platform::HttpResponse& response);

// The body decoded as a generic value in its default text form (clipped like BodyText), "<nil>" when it
// cannot be read or decoded.
std::string ErrorBodyValue(platform::HttpResponse& response);

// The string member `key` of `object`: "" when `object` is null, or the member is missing or null; an
// error when `object` is not an object or the member is not a string.
platform::Result<std::string> StringMember(const nlohmann::json& object, const std::string& key);

// "json: cannot unmarshal <kind of value> into <what>".
platform::Error TypeError(const nlohmann::json& value, const std::string& what);

}  // namespace providers::stt
