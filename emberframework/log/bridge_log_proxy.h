// The bridge's log sink: every part of the bridge writes through BridgeLogProxy::instance(), and
// the account library gets the same object at its init, so that all lines of the application land
// in its run log (BridgeLog).
#pragma once

#include <QtCore/QString>

#include <atomic>
#include <string>

#include "tallylite/include/ibridge_log_proxy.h"

namespace emberframeworkspace {

class BridgeLogProxy : public IBridgeLogProxy {
 public:
  // Initialises the writer with the application's name, then publishes itself as the current
  // proxy.
  BridgeLogProxy();
  ~BridgeLogProxy() override;
  BridgeLogProxy(const BridgeLogProxy&) = delete;
  BridgeLogProxy& operator=(const BridgeLogProxy&) = delete;

  // The current proxy or null.
  static BridgeLogProxy* instance();

  void init();
  void writeInfo(const std::wstring& module, const std::wstring& message) override;
  void writeWarning(const std::wstring& module, const std::wstring& message) override;
  void writeError(const std::wstring& module, const std::wstring& message) override;
  // Stops the writer when this proxy started it.
  void aboutToQuit();
  // The run-log folder; a null QString when there is none.
  QString getLogPath();

 private:
  bool m_initialized = false;
};

}  // namespace emberframeworkspace
