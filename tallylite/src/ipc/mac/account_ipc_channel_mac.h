// The cross-process channel of the macOS build. A process observes the distributed notifications
// named by its host name (the channel name, ".", its IPC name); a message to a peer is posted under
// the peer's connection id with a JSON envelope as its object. While the channel is open the
// process holds an exclusive lock on <temporary folder>/<channel name>.<IPC name>.lock, which tells
// the others it is alive. The office suite's applications are found through the running
// applications (their bundle identifiers' prefix is a build setting).
#pragma once

#include <QtCore/QObject>
#include <memory>

#include "tallylite/src/ipc/account_message.h"

namespace tallylite {

namespace mac {
class KMacNotificationWrapper;
}  // namespace mac

class KMacNotificationProxy : public QObject {
  Q_OBJECT

 public:
  KMacNotificationProxy();
  ~KMacNotificationProxy() override;

  // Observes hostName; false when it is empty or the proxy observes already.
  bool init(const QString& hostName);
  // Queues the posting on the proxy's thread; false without init.
  bool postMessage(const QString& target, int type, int id, const QString& content);
  QString getHostName() const { return m_hostName; }

 signals:
  void sigMessageArrived(const QString& from, int type, int id, const QString& content);

 public slots:
  void onPostMessageImpl(const QString& target, int type, int id, const QString& content);
  void onHandMessageImpl(const QString& text);

 private:
  QString m_hostName;
  std::unique_ptr<mac::KMacNotificationWrapper> m_wrapper;
};

class KAccountIpcChannelMac : public IAccountChannel {
  Q_OBJECT

 public:
  KAccountIpcChannelMac(QObject* parent, const QString& name);
  ~KAccountIpcChannelMac() override;

  bool isCreated() const override;
  bool create() override;
  bool destory() override;
  bool send(AccountMessageHeader* message) override;
  QStringList getConnIds(const QString& name) const override;
  QStringList getConnIds(const QStringList& names) const override;
  QString getInternalConnId() const override;
  QStringList getElectronAppNames() const override;
  // Taken only above 1000 ms.
  void setTimeout(int ms) override;
  void setDispatcher(IMessageDispatcher* dispatcher) override;

  int timeout() const { return m_timeout; }

 public slots:
  void onHandleMessage(const QString& from, int type, int id, const QString& content);

 private:
  void _markChannelSymbol(const QString& ipcName);
  bool _isChannelSymbolExsit(const QString& name) const;
  void closeLock();

  QString m_channelName;
  int m_timeout = 1000;
  int m_lockFd = -1;
  KMacNotificationProxy* m_notificationProxy = nullptr;
  IMessageDispatcher* m_dispatcher = nullptr;
};

// Whether an application of the office suite runs (a bundle identifier with the suite's prefix).
bool isMacVeloOfficeRunning();

}  // namespace tallylite
