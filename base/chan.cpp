#include "base/chan.h"

namespace base {

__attribute__((init_priority(101))) const Error ErrChanClosed = New("channel closed");

}  // namespace base
