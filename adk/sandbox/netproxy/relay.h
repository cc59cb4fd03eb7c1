// What the proxy and the bridge share: carrying bytes both ways between two sockets.
#pragma once

#include <string>

namespace adk::sandbox::netproxy::internal {

// Splice carries bytes both ways between two sockets, a (side 0) and b (side 1), without ever
// waiting: Step moves what can move now, and WantsOf says what a side waits for before more can.
// An end of input is passed on as a shutdown of writing. What is read from one side is written
// whole to the other before more is read from it, so a slow reader holds back its writer and no
// more than one read's worth waits in the splice per direction. It closes neither socket.
class Splice {
 public:
  Splice(int a, int b);

  // Queue puts data before all that is read for side: it is written to side first.
  void Queue(int side, std::string data);
  // Step reads and writes what it can; false once the splice has ended: both directions at their
  // end, or either side failed.
  bool Step();

  struct Wants {
    bool Read = false;
    bool Write = false;
  };
  // WantsOf is what side waits for now (nothing once its input ended and nothing waits for it).
  Wants WantsOf(int side) const;

 private:
  struct direction {
    int from = -1;
    int to = -1;
    std::string pending;  // read from `from`, not yet written to `to`
    size_t sent = 0;      // of pending
    bool ended = false;   // `from` reached its end, passed on to `to`
  };
  // flush writes what is pending; false when `to` failed.
  static bool flush(direction& d);

  direction dirs_[2];  // a to b, b to a
  bool failed_ = false;
};

// Relay carries bytes between a and b as a Splice does, waiting in poll, until the splice ended
// or stopFd (when not -1) became readable. It closes neither.
void Relay(int a, int b, int stopFd);

}  // namespace adk::sandbox::netproxy::internal
