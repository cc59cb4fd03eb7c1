// The cross-process channel on Linux. Every process that opens it listens on a local socket named
// by its connection id (the channel name, ".", its IPC name), holds a write lock on the lock file
// /tmp/<connection id>.lock so that no second process opens the same id, and holds a write lock
// (an open file description lock) on <connection id>.alive in its temporary folder (TMPDIR, else
// /tmp; its socket is there too), which tells the others that share the folder it is alive: the
// kernel lets the lock go when the process ends, however it ends. A message is an
// envelope (account_ipc_channel_base.h) written on a socket connected to the peer's server. Only
// processes of this user in this mount namespace are talked to: a command confined in the sandbox
// of the app server sees the sockets but is dropped.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>

#include "tallylite/src/ipc/account_ipc_channel_base.h"

class QLocalServer;
class QLocalSocket;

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

// KAliveMarker is a write lock on a whole file of this user, held on an open file description of
// its own (a record lock and a whole-file lock, the one Qt's lock files take), so that the kernel
// releases it when the holder ends (a crash or SIGKILL included) and a second holder in the same
// process conflicts too: a process's alive marker, and the lock file of its name. hold and release
// make only system calls, so a forked child may hold one.
class KAliveMarker {
 public:
  KAliveMarker() = default;
  ~KAliveMarker() { release(); }
  KAliveMarker(const KAliveMarker&) = delete;
  KAliveMarker& operator=(const KAliveMarker&) = delete;

  enum class Hold { Held, HeldByAnother, Failed };
  // Takes the lock on path (made 0600 when missing); a link, a file of another user or one that is
  // not a regular file is not taken (Failed). Held as well when it is held already.
  Hold hold(const char* path);
  // Writes content over what the held file holds; false when that fails or the path no longer
  // names the held file (it was removed meanwhile).
  bool fill(const char* content, size_t length);
  // Removes the file and lets the lock go.
  void release();
  bool isHeld() const { return m_fd >= 0; }

  // Whether a process (this one included) holds the marker at path.
  static bool isHeldAt(const char* path);

 private:
  int m_fd = -1;
  char m_path[4096] = {};
};

}  // namespace internal

class KLinuxNotificationProxy : public KNotificationProxyBase {
  Q_OBJECT

 public:
  KLinuxNotificationProxy(const QString& channelName, QObject* parent);
  ~KLinuxNotificationProxy() override;

  // Takes the lock of serverName and listens under it (its host name from then on); false when the
  // name is empty, the proxy is open already or another live process holds the lock.
  bool init(const QString& serverName);
  // Holds the alive marker of name; false when another live process holds it.
  bool markChannelSymbol(const QString& name);
  // Whether a live process holds the alive marker of name.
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
  internal::KAliveMarker m_marker;
  internal::KAliveMarker m_lock;  // on the lock file, which holds this process's id, name and host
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
