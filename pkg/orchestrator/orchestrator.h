// Orchestrator: the providers, the configuration and the tool registry that every stream of a host shares.
//
// Built once at start-up and shared (std::shared_ptr) by the host and its streams. The providers, the
// prosody analyzer, the configuration and the logger are fixed at construction. The tool registry is
// guarded by a read-write lock that is held only for the map operation, never while a handler runs; a
// stream may take the read lock while holding its own mutex. Every operation may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/orchestrator/session.h"
#include "pkg/orchestrator/types.h"
#include "pkg/platform/thread_annotations.h"

namespace orchestrator {

class ManagedStream;

class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
 public:
  // Any provider may be absent (null); operations that need an absent provider fail with an error.
  Orchestrator(std::shared_ptr<STTProvider> stt, std::shared_ptr<LLMProvider> llm,
               std::shared_ptr<TTSProvider> tts, std::shared_ptr<VADProvider> vad,
               std::shared_ptr<Layer2ProsodyAnalyzer> layer2, Config config, std::shared_ptr<Logger> logger);
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Stores `handler` under `name`, replacing an earlier one. Names match exactly.
  void RegisterTool(const std::string& name, ToolHandler handler);
  // The handler registered under `name`, taken under the read lock.
  std::optional<ToolHandler> LookupTool(const std::string& name) const;

  Config GetConfig() const;

  // A session for `userID` with the configured history limit, voice and language.
  SessionPtr NewSessionWithDefaults(const std::string& userID) const;
  // Appends a "system" message; an earlier system message stays.
  void SetSystemPrompt(ConversationSession& session, const std::string& prompt) const;

  // A running stream for `session`, its root context a child of `ctx`.
  std::shared_ptr<ManagedStream> NewManagedStream(const ContextPtr& ctx, SessionPtr session);

  // Forward to the providers unchanged.
  Result<std::string> Transcribe(const ContextPtr& ctx, const Bytes& audioData, const Language& lang) const;
  Error SynthesizeStream(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                         const Language& lang, TTSProvider::AudioCallback onChunk) const;
  Result<Bytes> Synthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                           const Language& lang) const;

  // The next assistant reply for the session, with the model's turn-completion verdict applied: a wait
  // verdict gives ErrTurnIncompleteWait. Does not change the session. Defined in layered_turn.cc.
  Result<std::string> GenerateResponse(const ContextPtr& ctx, const ConversationSession& session) const;

  const std::shared_ptr<STTProvider>& stt() const { return stt_; }
  const std::shared_ptr<LLMProvider>& llm() const { return llm_; }
  const std::shared_ptr<TTSProvider>& tts() const { return tts_; }
  // The template detector; streams work on clones and never touch it.
  const std::shared_ptr<VADProvider>& vad() const { return vad_; }
  const std::shared_ptr<Layer2ProsodyAnalyzer>& layer2() const { return layer2_; }
  Logger& logger() const { return *logger_; }
  // The configuration, fixed at construction; readable without the lock.
  const Config& config() const { return config_; }

 private:
  const std::shared_ptr<STTProvider> stt_;
  const std::shared_ptr<LLMProvider> llm_;
  const std::shared_ptr<TTSProvider> tts_;
  const std::shared_ptr<VADProvider> vad_;
  const std::shared_ptr<Layer2ProsodyAnalyzer> layer2_;
  const Config config_;
  const std::shared_ptr<Logger> logger_;

  mutable platform::SharedMutex mu_;
  std::map<std::string, ToolHandler> toolHandlers_ GUARDED_BY(mu_);
};

using OrchestratorPtr = std::shared_ptr<Orchestrator>;

// `logger` null means a NoOpLogger.
OrchestratorPtr NewWithAllLayers(std::shared_ptr<STTProvider> stt, std::shared_ptr<LLMProvider> llm,
                                 std::shared_ptr<TTSProvider> tts, std::shared_ptr<VADProvider> vad,
                                 std::shared_ptr<Layer2ProsodyAnalyzer> layer2, Config config,
                                 std::shared_ptr<Logger> logger);
// With a MockProsodyAnalyzer of threshold 0.5; `logger` null means a NoOpLogger.
OrchestratorPtr NewWithVAD(std::shared_ptr<STTProvider> stt, std::shared_ptr<LLMProvider> llm,
                           std::shared_ptr<TTSProvider> tts, std::shared_ptr<VADProvider> vad, Config config,
                           std::shared_ptr<Logger> logger = nullptr);

}  // namespace orchestrator
