// The clock the library's waits run on. The kernel is given one at construction (the system's when
// none) and hands it to what waits: a test gives it a fake one that it moves by hand, so that a wait
// of half a minute is a step of the test rather than half a minute of it.
#pragma once

#include <QtCore/QObject>
#include <functional>

namespace tallylite {

class IClock {
 public:
  virtual ~IClock() = default;
  // Calls fn once, ms milliseconds from now, on the event loop of receiver's thread; not at all when
  // receiver is destroyed first.
  virtual void afterFunc(int ms, QObject* receiver, std::function<void()> fn) = 0;
};

// KSystemClock waits with Qt's timers.
class KSystemClock : public IClock {
 public:
  static KSystemClock& getInstance();
  void afterFunc(int ms, QObject* receiver, std::function<void()> fn) override;
};

}  // namespace tallylite
