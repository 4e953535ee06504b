// ConversationSession: the history of one conversation and the settings the stages read from it.
//
// Shared by every stage of a stream (transcription adds "user" messages, the response stage and the greeting
// add "assistant" messages, the streaming pipeline adds tool exchanges, the model calls read copies). All
// operations are thread-safe; the session's read-write lock is a leaf: it is never held while calling out.
// Callers may hold the stream's mutex while reading the session, never the other way round.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/thread_annotations.h"

namespace orchestrator {

class ConversationSession {
 public:
  // An empty history, a limit of 20 messages, voice "F1", language "en", no tools.
  explicit ConversationSession(std::string userID);
  ConversationSession(const ConversationSession&) = delete;
  ConversationSession& operator=(const ConversationSession&) = delete;

  // Copied into every event and log record. Never changes.
  const std::string ID;

  // Appends to the history, then, when it holds more than MaxMessages, drops messages from the front
  // (whatever their role, the system prompt included) until at most MaxMessages remain and the history
  // starts at a turn's boundary: a user's message, or, when a single turn is longer than the limit, a
  // message other than a tool's answer, so a tool's answer never loses the assistant message holding its
  // call (a tool's answer that would open the history is dropped too). A "user" message sets LastUser, even when empty; a non-empty "assistant" message sets
  // LastAssistant.
  void AddMessageRaw(Message msg);
  void AddMessage(const std::string& role, const std::string& content);
  // Appends the messages in order as one step, trimming once after the last: an assistant message holding
  // tool calls and the tools' answers go in together, so no message added meanwhile by another stage can
  // come between them.
  void AddMessagesRaw(std::vector<Message> msgs);
  // Empties the history; LastUser and LastAssistant are kept.
  void ClearContext();

  // A copy of the history, oldest first; later appends do not show in it.
  std::vector<Message> GetContextCopy() const;
  size_t ContextSize() const;

  void SetTools(std::vector<Tool> tools);
  std::vector<Tool> GetTools() const;

  Voice GetCurrentVoice() const;
  Language GetCurrentLanguage() const;
  void SetCurrentVoice(Voice voice);
  void SetCurrentLanguage(Language lang);

  std::string LastUser() const;
  std::string LastAssistant() const;

  int MaxMessages() const;
  // A negative limit has no meaning and is stored as 0 (every append then leaves the history empty).
  void SetMaxMessages(int n);

 private:
  void appendLocked(Message msg) REQUIRES(mu_);  // does not trim

  mutable platform::SharedMutex mu_;
  std::vector<Message> context_ GUARDED_BY(mu_);
  std::string lastUser_ GUARDED_BY(mu_);
  std::string lastAssistant_ GUARDED_BY(mu_);
  int maxMessages_ GUARDED_BY(mu_) = 20;
  Voice currentVoice_ GUARDED_BY(mu_) = VoiceF1;
  Language currentLanguage_ GUARDED_BY(mu_) = LanguageEnglish;
  std::vector<Tool> tools_ GUARDED_BY(mu_);
};

using SessionPtr = std::shared_ptr<ConversationSession>;

SessionPtr NewConversationSession(const std::string& userID);

}  // namespace orchestrator
