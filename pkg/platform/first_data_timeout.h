// A time limit on waiting for the first data of a call: a streamed reply may take as long as it likes once
// it has started, but a service that accepts the request and then says nothing must not hold the turn for
// ever.
//
// The owner passes Context() to the call and calls Arrived() from wherever the first data is seen (the
// call's own data callback, on any thread). If the limit passes first, Context() is cancelled and Fired()
// turns true, so the owner can report the time-out instead of a bare cancellation. The limit runs on the
// given clock (on the real one, a context deadline on the steady clock). Destroying the object cancels
// Context() and releases the timer.
#pragma once

#include <atomic>

#include "pkg/platform/context.h"

namespace platform {

class FirstDataTimeout {
 public:
  // `limit` <= 0: no limit. `clock` null: the system clock.
  FirstDataTimeout(const ContextPtr& parent, Duration limit, const std::shared_ptr<const Clock>& clock = nullptr);
  ~FirstDataTimeout();
  FirstDataTimeout(const FirstDataTimeout&) = delete;
  FirstDataTimeout& operator=(const FirstDataTimeout&) = delete;

  const ContextPtr& Context() const { return ctx_; }
  // Data came: the limit no longer applies. Any thread, any number of times.
  void Arrived() { decided_.exchange(true); }
  // The limit passed before data arrived (and Context() was cancelled for it).
  bool Fired() const { return fired_.load(); }

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  ContextPtr alarm_;  // null without a limit
  CancelFunc cancelAlarm_;
  platform::Context::CallbackId alarmCallback_ = 0;
  std::atomic<bool> decided_{false};  // set by whichever comes first, the data or the alarm
  std::atomic<bool> fired_{false};
};

}  // namespace platform
