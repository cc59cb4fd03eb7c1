// IInfoCollectHandler queues the account library's monitoring records (maps with "eventname"
// "rpcmonitor", "apimonitor" or "signerror") and hands them, one at a time and in order, to the one
// collector the host registers, on a worker thread of its own.
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QVariantMap>

#include "tallylite/include/callback_function.h"

namespace tallylite {

class IInfoCollectHandler {
 public:
  // Queues record; the collector gets it after those before it. Always true.
  virtual bool postInfoCollect(const QVariantMap& record) = 0;
  // Registers the collector (once): it receives what is queued from the next post on. False for an
  // empty collector or a second one.
  virtual bool addInfoCollectTask(const CallbackFunction& collector) = 0;

 protected:
  ~IInfoCollectHandler() = default;
};

}  // namespace tallylite
