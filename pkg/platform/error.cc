/*
 * Implements Error's accessors and constructors: each error holds a shared, immutable Rep, and
 * wrapping links the new Rep to the cause's Rep so that Is() can walk the chain by pointer
 * identity.
 */
#include "pkg/platform/error.h"

namespace platform {

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, never one that holds a message.
  if (!target.rep_) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Compares Rep addresses, not text: an error from a separate NewError call with the same
    // message does not match.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error NewError(std::string message) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(message), nullptr}));
}

Error WrapError(std::string message, const Error& cause) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(message), cause.rep_}));
}

Error WrapPrefix(const std::string& prefix, const Error& cause) {
  return WrapError(prefix + cause.Message(), cause);
}

}  // namespace platform
