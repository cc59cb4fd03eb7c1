// The cross-process channel of the macOS build. A process observes the distributed notifications
// named by its host name (the channel name, ".", its IPC name); a message to a peer is posted under
// the peer's connection id with an envelope (account_ipc_channel_base.h) as its object. While the
// channel is open the process holds an exclusive lock on <temporary folder>/<channel name>.<IPC
// name>.lock, which tells the others it is alive. The office suite's applications are found through the running
// applications (their bundle identifiers' prefix is a build setting).
#pragma once

#include <QtCore/QObject>
#include <memory>

#include "tallylite/src/ipc/account_ipc_channel_base.h"

namespace tallylite {

namespace mac {
class KMacNotificationWrapper;
}  // namespace mac

class KMacNotificationProxy : public KNotificationProxyBase {
  Q_OBJECT

 public:
  KMacNotificationProxy();
  ~KMacNotificationProxy() override;

  // Observes hostName; false when it is empty or the proxy observes already.
  bool init(const QString& hostName);
  // Queues the posting on the proxy's thread; false without init.
  bool postMessage(const QString& target, int type, int id, const QString& content);

 public slots:
  void onPostMessageImpl(const QString& target, int type, int id, const QString& content);

 private:
  std::unique_ptr<mac::KMacNotificationWrapper> m_wrapper;
};

class KAccountIpcChannelMac : public KAccountIpcChannelBase {
  Q_OBJECT

 public:
  KAccountIpcChannelMac(QObject* parent, const QString& name);
  ~KAccountIpcChannelMac() override;

  bool create() override;
  bool destory() override;
  bool send(AccountMessageHeader* message) override;
  using KAccountIpcChannelBase::getConnIds;
  QStringList getConnIds(const QString& name) const override;

 protected:
  bool isPeerAlive(const QString& name) const override { return _isChannelSymbolExsit(name); }
  QString lockFolder() const override;

 private:
  void _markChannelSymbol(const QString& ipcName);
  bool _isChannelSymbolExsit(const QString& name) const;
  void closeLock();
  KMacNotificationProxy* macProxy() const { return static_cast<KMacNotificationProxy*>(proxy()); }

  int m_lockFd = -1;
};

// Whether an application of the office suite runs (a bundle identifier with the suite's prefix).
bool isMacVeloOfficeRunning();

}  // namespace tallylite
