// What the channel of every platform shares, whatever carries its envelopes (a local socket on
// Linux, a notification on macOS): the envelope around a message, its reading into the arrival
// signal, the connection ids ("<channel name>.<name>"), the hand-over of what arrives to the
// dispatcher, the list of the other live Electron processes from their lock files, and the
// channel's own proxy. A platform's channel adds how a peer is reached and told alive, and its
// entry points that log (create, destory, send), whose lines name the platform's class.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <optional>

#include "tallylite/src/ipc/account_message.h"

namespace tallylite {

// KNotificationProxyBase is the end of a channel that carries envelopes: what arrives is read here
// into sigMessageArrived, and its host name is the connection id it is reached under.
class KNotificationProxyBase : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // This end's connection id; empty until the platform's init.
  QString getHostName() const { return m_hostName; }

 signals:
  void sigMessageArrived(const QString& from, int type, int id, const QString& content);

 public slots:
  // Reads one envelope and emits it; text that is not a JSON object, or lacks a key, gives empty
  // texts and zeros.
  void onHandMessageImpl(const QString& text);

 protected:
  // The envelope of a message sent from this end: an indented JSON document (QJsonDocument's
  // default) of "messageContent", "messageFrom" (the host name), "messageId" and "messageType",
  // the numbers as decimal text, keys in that order, with a trailing line break.
  QByteArray envelope(int type, int id, const QString& content) const;

  QString m_hostName;
};

class KAccountIpcChannelBase : public IAccountChannel {
  Q_OBJECT

 public:
  // ipcName: the name this process opens the channel under; empty: its IPC name
  // ("electronFramework@" and the application name).
  KAccountIpcChannelBase(QObject* parent, const QString& channelName, const QString& ipcName = QString());
  // Deletes a proxy still open.
  ~KAccountIpcChannelBase() override;

  bool isCreated() const override { return m_proxy != nullptr; }
  using IAccountChannel::getConnIds;
  QStringList getConnIds(const QStringList& names) const override;
  QString getInternalConnId() const override;
  QStringList getElectronAppNames() const override;
  // Taken only above 1000 ms.
  void setTimeout(int ms) override;
  void setDispatcher(IMessageDispatcher* dispatcher) override;

  int timeout() const { return m_timeout; }

 public slots:
  // Hands what arrived to the dispatcher (dropped without one); the id is the message's own.
  void onHandleMessage(const QString& from, int type, int id, const QString& content);

 protected:
  QString ipcName() const;
  // The connection id of name: "<channel name>.<name>".
  QString connId(const QString& name) const;
  // Whether the peer that opened the channel under name is alive now.
  virtual bool isPeerAlive(const QString& name) const = 0;
  // The folder of the lock files "<channel name>.<name>.lock".
  virtual QString lockFolder() const = 0;
  // The path of name's lock file in lockFolder.
  QString lockFile(const QString& name) const;

  // Takes proxy as this channel's (open) end, its arrivals handed to onHandleMessage.
  void adoptProxy(KNotificationProxyBase* proxy);
  // Deletes the proxy: the channel is no longer created.
  void closeProxy();
  KNotificationProxyBase* proxy() const { return m_proxy; }
  // The text send hands to the proxy: the message's bytes up to a zero byte. Nothing for a null
  // message or a channel not created, which is logged under signature (the platform's send).
  std::optional<QString> messageContent(const char* signature, AccountMessageHeader* message) const;

  QString m_channelName;

 private:
  QString m_ipcName;
  int m_timeout = 1000;
  KNotificationProxyBase* m_proxy = nullptr;
  IMessageDispatcher* m_dispatcher = nullptr;
};

}  // namespace tallylite
