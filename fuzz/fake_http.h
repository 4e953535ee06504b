// An HTTP client that answers from a script instead of a network: the adapters' whole reading of a reply
// (status, body in pieces, error texts) runs on bytes chosen by the fuzzer, with no socket in between.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/platform/http_client.h"

namespace fuzz {

struct ScriptedReply {
  int status = 200;
  std::string body;
  size_t pieceBytes = 0;  // the body arrives in pieces of this size; 0: in one piece
};

// The status a byte stands for: mostly the ones services send, sometimes any number at all.
inline int StatusFor(uint8_t b) {
  static constexpr int kStatuses[] = {200, 200, 200, 200, 201, 400, 401, 403, 404, 413, 429, 500, 502, 503};
  constexpr size_t n = sizeof(kStatuses) / sizeof(kStatuses[0]);
  return b < 200 ? kStatuses[b % n] : 100 + (b - 200) * 9;
}

// Scripted reply from a part of the input: a status byte, a piece-size byte, then the body.
inline ScriptedReply ReplyFrom(std::string_view part) {
  ScriptedReply r;
  r.status = StatusFor(part.empty() ? 0 : static_cast<uint8_t>(part[0]));
  if (!part.empty()) part.remove_prefix(1);
  r.pieceBytes = part.empty() ? 0 : static_cast<uint8_t>(part[0]);
  if (!part.empty()) part.remove_prefix(1);
  r.body = std::string(part);
  return r;
}

class FakeResponse final : public platform::HttpResponse {
 public:
  explicit FakeResponse(ScriptedReply reply) : reply_(std::move(reply)) {}
  int Status() const override { return reply_.status; }
  const platform::HttpHeaders& Headers() const override { return headers_; }
  platform::Result<std::string> Read() override {
    const size_t left = reply_.body.size() - at_;
    const size_t n = reply_.pieceBytes == 0 ? left : std::min(left, reply_.pieceBytes);
    std::string piece = reply_.body.substr(at_, n);
    at_ += n;
    return piece;
  }

 private:
  ScriptedReply reply_;
  platform::HttpHeaders headers_;
  size_t at_ = 0;
};

// Answers each request with the next scripted reply; once they run out, fails like a dropped connection.
class FakeClient final : public platform::HttpClient {
 public:
  void Add(ScriptedReply reply) { replies_.push_back(std::move(reply)); }
  platform::Result<std::unique_ptr<platform::HttpResponse>> Do(const platform::ContextPtr&,
                                                               const platform::HttpRequest&) override {
    if (replies_.empty()) return platform::NewError("connection refused");
    std::unique_ptr<platform::HttpResponse> r = std::make_unique<FakeResponse>(std::move(replies_.front()));
    replies_.pop_front();
    return r;
  }

 private:
  std::deque<ScriptedReply> replies_;
};

}  // namespace fuzz
