#include "tallylite/src/helper/clock.h"

#include <QtCore/QTimer>

namespace tallylite {

KSystemClock& KSystemClock::getInstance() {
  static KSystemClock s_clock;
  return s_clock;
}

void KSystemClock::afterFunc(int ms, QObject* receiver, std::function<void()> fn) {
  // Coarse, as a QTimer object of its own would be.
  QTimer::singleShot(ms, Qt::CoarseTimer, receiver, std::move(fn));
}

}  // namespace tallylite
