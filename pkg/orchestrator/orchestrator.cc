/*
 * Builds the orchestrator that every stream of a host shares and gives it thin operations. The
 * factories create it as a shared_ptr, which NewManagedStream needs because it hands
 * shared_from_this() to each new stream. Tool handlers sit in a map behind mu_, written under the
 * writer lock and read under the reader lock; providers, config and logger are fixed at
 * construction. Each provider call checks that its provider is present and otherwise forwards the
 * arguments unchanged.
 */
#include "pkg/orchestrator/orchestrator.h"

#include "pkg/orchestrator/managed_stream.h"

namespace orchestrator {

// A null logger becomes a NoOpLogger here, so logger() can dereference logger_ without a check.
Orchestrator::Orchestrator(std::shared_ptr<STTProvider> stt, std::shared_ptr<LLMProvider> llm,
                           std::shared_ptr<TTSProvider> tts, std::shared_ptr<VADProvider> vad,
                           std::shared_ptr<Layer2ProsodyAnalyzer> layer2, Config config,
                           std::shared_ptr<Logger> logger)
    : stt_(std::move(stt)),
      llm_(std::move(llm)),
      tts_(std::move(tts)),
      vad_(std::move(vad)),
      layer2_(std::move(layer2)),
      config_(std::move(config)),
      logger_(logger ? std::move(logger) : std::make_shared<NoOpLogger>()) {}

OrchestratorPtr NewWithAllLayers(std::shared_ptr<STTProvider> stt, std::shared_ptr<LLMProvider> llm,
                                 std::shared_ptr<TTSProvider> tts, std::shared_ptr<VADProvider> vad,
                                 std::shared_ptr<Layer2ProsodyAnalyzer> layer2, Config config,
                                 std::shared_ptr<Logger> logger) {
  return std::make_shared<Orchestrator>(std::move(stt), std::move(llm), std::move(tts), std::move(vad),
                                        std::move(layer2), std::move(config), std::move(logger));
}

OrchestratorPtr NewWithVAD(std::shared_ptr<STTProvider> stt, std::shared_ptr<LLMProvider> llm,
                           std::shared_ptr<TTSProvider> tts, std::shared_ptr<VADProvider> vad, Config config,
                           std::shared_ptr<Logger> logger) {
  if (!logger) logger = std::make_shared<NoOpLogger>();
  // Fills the prosody layer with a mock analyzer of threshold 0.5; every other argument passes
  // through as given.
  return NewWithAllLayers(std::move(stt), std::move(llm), std::move(tts), std::move(vad),
                          NewMockProsodyAnalyzer(0.5), std::move(config), std::move(logger));
}

void Orchestrator::RegisterTool(const std::string& name, ToolHandler handler) {
  platform::WriterLock lock(mu_);
  // operator[] inserts or overwrites, so registering the same name twice keeps only the second
  // handler.
  toolHandlers_[name] = std::move(handler);
}

std::optional<ToolHandler> Orchestrator::LookupTool(const std::string& name) const {
  platform::ReaderLock lock(mu_);
  auto it = toolHandlers_.find(name);
  if (it == toolHandlers_.end()) return std::nullopt;
  // The handler is copied out, so the caller runs it after the read lock is released.
  return it->second;
}

Config Orchestrator::GetConfig() const {
  platform::ReaderLock lock(mu_);
  // Copies under the lock even though config_ is const; config() returns a reference without
  // locking.
  return config_;
}

SessionPtr Orchestrator::NewSessionWithDefaults(const std::string& userID) const {
  auto s = NewConversationSession(userID);
  // config_ is read without the lock, which holds because it is const after construction.
  s->SetMaxMessages(config_.MaxContextMessages);
  s->SetCurrentVoice(config_.VoiceStyle);
  s->SetCurrentLanguage(config_.Language);
  return s;
}

void Orchestrator::SetSystemPrompt(ConversationSession& session, const std::string& prompt) const {
  session.AddMessage("system", prompt);
}

std::shared_ptr<ManagedStream> Orchestrator::NewManagedStream(const ContextPtr& ctx, SessionPtr session) {
  // The qualified name calls the free factory, not this member; shared_from_this() requires this
  // object to be owned by a shared_ptr.
  return ::orchestrator::NewManagedStream(ctx, shared_from_this(), std::move(session));
}

Result<std::string> Orchestrator::Transcribe(const ContextPtr& ctx, const Bytes& audioData,
                                             const Language& lang) const {
  // A null provider yields an error result instead of a call; both synthesis functions below check
  // tts_ the same way.
  if (!stt_) return platform::NewError("no transcription provider configured");
  return stt_->Transcribe(ctx, audioData, lang);
}

Error Orchestrator::SynthesizeStream(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                                     const Language& lang, TTSProvider::AudioCallback onChunk) const {
  if (!tts_) return platform::NewError("no synthesis provider configured");
  return tts_->StreamSynthesize(ctx, text, voice, lang, std::move(onChunk));
}

Result<Bytes> Orchestrator::Synthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                                       const Language& lang) const {
  if (!tts_) return platform::NewError("no synthesis provider configured");
  return tts_->Synthesize(ctx, text, voice, lang);
}

}  // namespace orchestrator
