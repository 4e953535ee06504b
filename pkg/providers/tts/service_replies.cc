#include "pkg/providers/tts/service_replies.h"

#include <nlohmann/json.hpp>

#include "pkg/platform/format.h"
#include "pkg/platform/json.h"

namespace providers::tts {

using platform::NewError;
using platform::Result;

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<bool> ReadTembrixText(std::string_view text) {
  if (text == "EOS") return true;
  if (text.size() >= 4 && text.substr(0, 4) == "ERR:") {
    return NewError("tembrix error: " + platform::ClipText(std::string(text)));
  }
  return false;
}

namespace {

// The member `key` when it is a string; `fallback` when it is missing or of another kind. A service's
// message with a member of an unexpected kind must not end the synthesis with an exception.
std::string stringOr(const nlohmann::json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

Result<CartesiaReply> ReadCartesiaMessage(std::string_view text, const std::string& contextId) {
  auto decoded = platform::DecodeJSON(text);
  if (!decoded.ok() || !decoded->is_object()) {
    return NewError("cartesia tts: unreadable message: " + platform::ClipText(std::string(text)));
  }
  const nlohmann::json& reply = *decoded;
  // Late messages of a reply given up earlier on this connection (an id that is not even a string is not
  // this reply's either).
  if (auto id = reply.find("context_id"); id != reply.end() && !(id->is_string() && *id == contextId)) {
    return CartesiaReply{};
  }
  const std::string type = stringOr(reply, "type", "");
  if (type == "error") {
    // Versions from 2026-03-01 on send "title" and "message" (https://docs.cartesia.ai/use-the-api/api-errors);
    // older ones a single "error".
    std::string what = stringOr(reply, "message", "");
    if (const std::string title = stringOr(reply, "title", ""); !title.empty()) {
      what = what.empty() ? title : title + ": " + what;
    }
    if (what.empty()) what = stringOr(reply, "error", "");
    if (what.empty()) what = std::string(text);
    auto status = reply.find("status_code");
    const long long code = status != reply.end() && status->is_number_integer() ? status->get<long long>() : 0;
    return CartesiaReply{CartesiaReply::Kind::kError,
                         "cartesia tts error (status " + std::to_string(code) + "): " + platform::ClipText(what)};
  }
  if (type == "chunk") {
    auto data = reply.find("data");
    std::optional<std::string> pcm;
    if (data == reply.end() || data->is_null()) {
      pcm = std::string();
    } else if (data->is_string()) {
      pcm = DecodeBase64(data->get_ref<const std::string&>());
    }
    if (!pcm) return NewError("cartesia tts: audio chunk is not base64");
    return CartesiaReply{CartesiaReply::Kind::kChunk, std::move(*pcm)};
  }
  auto done = reply.find("done");
  if (type == "done" || (done != reply.end() && done->is_boolean() && done->get<bool>())) {
    return CartesiaReply{CartesiaReply::Kind::kDone, {}};
  }
  return CartesiaReply{};
}

Result<DeepgramSpeakReply> ReadDeepgramSpeakMessage(std::string_view text) {
  auto decoded = platform::DecodeJSON(text);
  if (!decoded.ok()) {
    return NewError("deepgram tts: unreadable message: " + platform::ClipText(std::string(text)));
  }
  const nlohmann::json& reply = *decoded;
  const std::string type = reply.is_object() ? stringOr(reply, "type", "") : std::string();
  if (type == "Flushed") return DeepgramSpeakReply{DeepgramSpeakReply::Kind::kFlushed, {}};
  if (type == "Error") {
    std::string what = stringOr(reply, "description", "");
    if (what.empty()) what = stringOr(reply, "message", "");
    if (what.empty()) what = std::string(text);
    return DeepgramSpeakReply{DeepgramSpeakReply::Kind::kError, "deepgram tts error: " + platform::ClipText(what)};
  }
  if (type == "Warning") {
    // The service sends "warn_code"/"warn_msg" (deepgram-python-sdk pull request 653); its published
    // schema says "code"/"description". Either is read.
    std::string code = stringOr(reply, "warn_code", "");
    if (code.empty()) code = stringOr(reply, "code", "");
    std::string what = stringOr(reply, "warn_msg", "");
    if (what.empty()) what = stringOr(reply, "description", "");
    if (what.empty()) what = std::string(text);
    std::string out = "deepgram tts warning: " + platform::ClipText(what);
    if (!code.empty()) out += " (" + platform::ClipText(code) + ")";
    const auto kind = code == "EXCESSIVE_FLUSH" ? DeepgramSpeakReply::Kind::kFlushRefused
                                                : DeepgramSpeakReply::Kind::kWarning;
    return DeepgramSpeakReply{kind, std::move(out)};
  }
  return DeepgramSpeakReply{};
}

}  // namespace providers::tts
