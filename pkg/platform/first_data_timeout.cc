#include "pkg/platform/first_data_timeout.h"

namespace platform {

FirstDataTimeout::FirstDataTimeout(const ContextPtr& parent, Duration limit,
                                   const std::shared_ptr<const Clock>& clock) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  if (limit <= Duration::zero()) return;
  std::tie(alarm_, cancelAlarm_) = (clock ? *clock : *SystemClock()).WithTimeout(parent, limit);
  // Runs once when the alarm ends for any reason; only its own deadline counts as the limit passing (a
  // cancelled parent has already cancelled ctx_). Cancelling only signals, as an OnCancel callback must.
  alarmCallback_ = alarm_->OnCancel([this] {
    if (Is(alarm_->Err(), ErrDeadlineExceeded) && !decided_.exchange(true)) {
      fired_.store(true);
      cancel_();
    }
  });
}

FirstDataTimeout::~FirstDataTimeout() {
  if (alarm_) {
    alarm_->RemoveOnCancel(alarmCallback_);  // on return the callback is not running and never will
    cancelAlarm_();
  }
  cancel_();
}

}  // namespace platform
