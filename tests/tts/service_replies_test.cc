// How the synthesis adapters read their services' text messages, message by message: the events, the error
// texts, and members of unexpected kinds (which once threw out of the synthesis and ended the process).
#include <gtest/gtest.h>

#include <string>

#include "pkg/providers/tts/service_replies.h"

namespace service_replies_test {
namespace {

using providers::tts::CartesiaReply;
using providers::tts::DeepgramSpeakReply;
using providers::tts::ReadCartesiaMessage;
using providers::tts::ReadDeepgramSpeakMessage;
using providers::tts::ReadTembrixText;

struct CartesiaRow {
  const char* message;
  CartesiaReply::Kind kind;
  std::string data;   // the PCM or the error text
  std::string error;  // set: reading fails with this text
};

TEST(SynthesisMessages, Cartesia) {
  using K = CartesiaReply::Kind;
  const CartesiaRow rows[] = {
      {R"({"type":"chunk","data":"AAEC","context_id":"reply-1"})", K::kChunk, std::string("\x00\x01\x02", 3), ""},
      {R"({"type":"chunk","context_id":"reply-1"})", K::kChunk, "", ""},
      {R"({"type":"chunk","data":"AAEC","context_id":"reply-0"})", K::kIgnore, "", ""},
      {R"({"type":"done","context_id":"reply-1"})", K::kDone, "", ""},
      {R"({"type":"flush_done","done":true})", K::kDone, "", ""},
      {R"({"type":"timestamps","context_id":"reply-1"})", K::kIgnore, "", ""},
      {R"({"type":"error","error":"Invalid voice","status_code":400,"context_id":"reply-1"})", K::kError,
       "cartesia tts error (status 400): Invalid voice", ""},
      {R"({"type":"error"})", K::kError, R"(cartesia tts error (status 0): {"type":"error"})", ""},
      // The structured error event of versions from 2026-03-01 on (https://docs.cartesia.ai/use-the-api/api-errors).
      {R"({"type":"error","done":true,"status_code":429,"error_code":"concurrency_limited","title":"Too many concurrent requests","message":"You have exceeded your plan's concurrency limit.","request_id":"550e8400-e29b-41d4-a716-446655440000:reply-1:8a0f5f3a","context_id":"reply-1"})",
       K::kError,
       "cartesia tts error (status 429): Too many concurrent requests: You have exceeded your plan's concurrency limit.", ""},
      {R"({"type":"chunk","data":"a b"})", K::kIgnore, "", "cartesia tts: audio chunk is not base64"},
      {"[1]", K::kIgnore, "", "cartesia tts: unreadable message: [1]"},
      // Members of another kind than the protocol's: read as absent or foreign, never thrown.
      {R"({"type":"chunk","data":77})", K::kIgnore, "", "cartesia tts: audio chunk is not base64"},
      {R"({"context_id":5,"type":"done"})", K::kIgnore, "", ""},
      {R"({"type":7,"done":"yes"})", K::kIgnore, "", ""},
      {R"({"type":"error","error":["x"],"status_code":"400"})", K::kError,
       R"(cartesia tts error (status 0): {"type":"error","error":["x"],"status_code":"400"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto reply = ReadCartesiaMessage(row.message, "reply-1");
    if (!row.error.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->kind, row.kind);
    EXPECT_EQ(reply->data, row.data);
  }
}

TEST(SynthesisMessages, DeepgramSpeech) {
  using K = DeepgramSpeakReply::Kind;
  const struct {
    const char* message;
    K kind;
    std::string text;
  } rows[] = {
      {R"({"type":"Flushed","sequence_id":0})", K::kFlushed, ""},
      {R"({"type":"Metadata","request_id":"r"})", K::kIgnore, ""},
      {R"({"type":"Error","description":"Text too long","message":"m"})", K::kError, "deepgram tts error: Text too long"},
      {R"({"type":"Error","message":"m"})", K::kError, "deepgram tts error: m"},
      {R"({"type":"Error"})", K::kError, R"(deepgram tts error: {"type":"Error"})"},
      {R"({"type":"Error","description":5,"message":{"a":1}})", K::kError,
       R"(deepgram tts error: {"type":"Error","description":5,"message":{"a":1}})"},
      {R"({"type":["Flushed"]})", K::kIgnore, ""},
      {"7", K::kIgnore, ""},
      // What the service sends beyond 20 flushes a minute, as quoted in deepgram/deepgram-python-sdk pull
      // request 653 (https://github.com/deepgram/deepgram-python-sdk/pull/653).
      {R"({"type":"Warning","warn_code":"EXCESSIVE_FLUSH","warn_msg":"Rate limit exceeded for flushes. Please try again later."})",
       K::kFlushRefused, "deepgram tts warning: Rate limit exceeded for flushes. Please try again later. (EXCESSIVE_FLUSH)"},
      // The published schema's field names (deepgram-python-sdk src/deepgram/speak/v1/types/speak_v1warning.py).
      {R"({"type":"Warning","description":"Text contains unsupported characters.","code":"W-0001"})", K::kWarning,
       "deepgram tts warning: Text contains unsupported characters. (W-0001)"},
      {R"({"type":"Warning"})", K::kWarning, R"(deepgram tts warning: {"type":"Warning"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto reply = ReadDeepgramSpeakMessage(row.message);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->kind, row.kind);
    EXPECT_EQ(reply->text, row.text);
  }
  auto bad = ReadDeepgramSpeakMessage("{nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "deepgram tts: unreadable message: {nope");
}

TEST(SynthesisMessages, TembrixTexts) {
  EXPECT_TRUE(ReadTembrixText("EOS").value());
  EXPECT_FALSE(ReadTembrixText("EOS\n").value());
  EXPECT_FALSE(ReadTembrixText("{}").value());
  auto err = ReadTembrixText("ERR: bad voice");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "tembrix error: ERR: bad voice");
  auto longErr = ReadTembrixText("ERR:" + std::string(100000, 'x'));
  ASSERT_FALSE(longErr.ok());
  EXPECT_LT(longErr.error().Message().size(), 2200u);
}

}  // namespace
}  // namespace service_replies_test
