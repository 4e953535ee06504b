#include "pkg/orchestrator/session.h"

namespace orchestrator {

namespace {

// How many messages to drop from the front of `context` so that at most `limit` remain and what remains
// starts where the services accept a conversation to start. Preferred: at a user's message, the start
// of a turn. When the kept window holds none (one turn longer than the limit), at the first message that
// is not a tool's answer, since a "tool" message must follow the assistant message holding its call.
// When even that is lacking, everything goes. Within the limit, only tool answers at the front go: their
// call was trimmed away before, and the services refuse an answer without its call.
size_t messagesToDrop(const std::vector<Message>& context, size_t limit) {
  if (context.size() <= limit) {
    size_t k = 0;
    while (k < context.size() && context[k].Role == "tool") ++k;
    return k;
  }
  const size_t least = context.size() - limit;
  for (size_t k = least; k < context.size(); ++k) {
    if (context[k].Role == "user") return k;
  }
  for (size_t k = least; k < context.size(); ++k) {
    if (context[k].Role != "tool") return k;
  }
  return context.size();
}

}  // namespace

ConversationSession::ConversationSession(std::string userID) : ID(std::move(userID)) {}

SessionPtr NewConversationSession(const std::string& userID) {
  return std::make_shared<ConversationSession>(userID);
}

void ConversationSession::AddMessageRaw(Message msg) {
  std::vector<Message> one;
  one.push_back(std::move(msg));
  AddMessagesRaw(std::move(one));
}

void ConversationSession::AddMessagesRaw(std::vector<Message> msgs) {
  platform::WriterLock lock(mu_);
  for (auto& msg : msgs) appendLocked(std::move(msg));
  const size_t drop = messagesToDrop(context_, static_cast<size_t>(maxMessages_));
  context_.erase(context_.begin(), context_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void ConversationSession::appendLocked(Message msg) {
  if (msg.Role == "user") {
    lastUser_ = msg.Content;
  } else if (msg.Role == "assistant" && !msg.Content.empty()) {
    lastAssistant_ = msg.Content;
  }
  context_.push_back(std::move(msg));
}

void ConversationSession::AddMessage(const std::string& role, const std::string& content) {
  Message m;
  m.Role = role;
  m.Content = content;
  AddMessageRaw(std::move(m));
}

void ConversationSession::ClearContext() {
  platform::WriterLock lock(mu_);
  context_.clear();
}

std::vector<Message> ConversationSession::GetContextCopy() const {
  platform::ReaderLock lock(mu_);
  return context_;
}

size_t ConversationSession::ContextSize() const {
  platform::ReaderLock lock(mu_);
  return context_.size();
}

void ConversationSession::SetTools(std::vector<Tool> tools) {
  platform::WriterLock lock(mu_);
  tools_ = std::move(tools);
}

std::vector<Tool> ConversationSession::GetTools() const {
  platform::ReaderLock lock(mu_);
  return tools_;
}

Voice ConversationSession::GetCurrentVoice() const {
  platform::ReaderLock lock(mu_);
  return currentVoice_;
}

Language ConversationSession::GetCurrentLanguage() const {
  platform::ReaderLock lock(mu_);
  return currentLanguage_;
}

void ConversationSession::SetCurrentVoice(Voice voice) {
  platform::WriterLock lock(mu_);
  currentVoice_ = std::move(voice);
}

void ConversationSession::SetCurrentLanguage(Language lang) {
  platform::WriterLock lock(mu_);
  currentLanguage_ = std::move(lang);
}

std::string ConversationSession::LastUser() const {
  platform::ReaderLock lock(mu_);
  return lastUser_;
}

std::string ConversationSession::LastAssistant() const {
  platform::ReaderLock lock(mu_);
  return lastAssistant_;
}

int ConversationSession::MaxMessages() const {
  platform::ReaderLock lock(mu_);
  return maxMessages_;
}

void ConversationSession::SetMaxMessages(int n) {
  platform::WriterLock lock(mu_);
  maxMessages_ = n < 0 ? 0 : n;
}

}  // namespace orchestrator
