// The cross-process channel on Linux. Every process that opens it listens on a local socket named
// by its connection id (the channel name, ".", its IPC name), holds the lock file
// /tmp/<connection id>.lock so that no second process opens the same id, and keeps a one-byte
// shared memory segment under that id whose presence tells the others it is alive. A message is an
// envelope (account_ipc_channel_base.h) written on a socket connected to the peer's server. Only
// processes of this user in this mount namespace are talked to: a command confined in the sandbox
// of the app server sees the sockets but is dropped.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSharedMemory>

#include "tallylite/src/ipc/account_ipc_channel_base.h"

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace tallylite {

namespace internal {

// KEnvelopeReader cuts the byte stream of one socket into envelopes: whole JSON objects, told
// apart by their braces outside strings, however the writes were joined or split on the way.
// Bytes outside any object other than white space come out as one piece of their own, which does
// not parse.
class KEnvelopeReader {
 public:
  QList<QByteArray> append(const QByteArray& bytes);

 private:
  QByteArray m_buffer;
  int m_scanned = 0;  // bytes of m_buffer already scanned, with the state below
  int m_depth = 0;
  bool m_inString = false;
  bool m_escaped = false;
};

// Whether the peer on the local socket fd runs as this user in this mount namespace.
bool isTrustedPeer(qintptr fd);

}  // namespace internal

class KLinuxNotificationProxy : public KNotificationProxyBase {
  Q_OBJECT

 public:
  KLinuxNotificationProxy(const QString& channelName, QObject* parent);
  ~KLinuxNotificationProxy() override;

  // Takes the lock of serverName and listens under it (its host name from then on); false when the
  // name is empty, the proxy is open already or another live process holds the lock.
  bool init(const QString& serverName);
  // Creates the alive marker of name (after clearing one a dead process left).
  void markChannelSymbol(const QString& name);
  bool isChannelSymbolExsit(const QString& name) const;

 public slots:
  void onPostMessageImpl(const QString& target, int type, int id, const QString& content);

 private slots:
  void onNewConnection();
  void onServerReadyRead();
  void onClientProcessData();

 private:
  void readEnvelopes(QLocalSocket* socket);
  void checkPeer(QLocalSocket* socket);

  bool m_initialized = false;
  QString m_channelName;
  QMap<QString, QLocalSocket*> m_clientSockets;
  QLocalServer* m_server = nullptr;
  QSharedMemory m_marker;
  QLockFile* m_lock = nullptr;
  QHash<QObject*, internal::KEnvelopeReader> m_readers;
};

class KAccountIpcChannelLinux : public KAccountIpcChannelBase {
  Q_OBJECT

 public:
  // ipcName: the name this process opens the channel under; empty: its IPC name
  // ("electronFramework@" and the application name). The office suite's processes open it under
  // their bare names (officeProcessNames, "lumo").
  KAccountIpcChannelLinux(QObject* parent, const QString& channelName, const QString& ipcName = QString());

  bool create() override;
  bool destory() override;
  bool send(AccountMessageHeader* message) override;
  using KAccountIpcChannelBase::getConnIds;
  QStringList getConnIds(const QString& name) const override;

 protected:
  bool isPeerAlive(const QString& name) const override;
  QString lockFolder() const override;

 private:
  KLinuxNotificationProxy* linuxProxy() const { return static_cast<KLinuxNotificationProxy*>(proxy()); }
};

// The names under which the office suite's processes open the channel, in broadcast order.
const QStringList& officeProcessNames();

}  // namespace tallylite
