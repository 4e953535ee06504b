/*
 * Defines the sentinel error returned by sends on a closed channel and by receives once it is
 * closed and empty.
 */
#include "pkg/platform/channel.h"

namespace platform {

const Error ErrChannelClosed = NewError("channel closed");

}  // namespace platform
