// What travels on the cross-process channel: a request or an answer, each a header (connection id,
// message id, type) around a JSON body, written as compact JSON (keys in ascending order) and
// enciphered with the library's string cipher into Base64 text. The channel (IAccountChannel)
// carries those bytes; the dispatcher (IMessageDispatcher) gets what arrives.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tallylite {

class AccountMessageHeader {
 public:
  enum MessageType : int { Request = 1, Response = 2 };

  AccountMessageHeader() = default;
  virtual ~AccountMessageHeader() = default;

  // Decodes bytes; what does not decrypt or parse leaves empty fields, mid 0 and type 0.
  virtual void fromByteArray(const QByteArray& bytes);
  // The message bytes: Base64 of the enciphered compact JSON of the header.
  virtual QByteArray toByteArray();

  // In a request the target's connection id, in an answer the requester's.
  QString cid;
  int mid = 0;
  int type = 0;
  QJsonObject msg;
};

class AccountRequestMessage : public AccountMessageHeader {
 public:
  AccountRequestMessage() { type = Request; }
  void fromByteArray(const QByteArray& bytes) override;
  QByteArray toByteArray() override;

  QString method;
  QVariantMap params;
};

class AccountResponeMessage : public AccountMessageHeader {
 public:
  AccountResponeMessage() { type = Response; }
  void fromByteArray(const QByteArray& bytes) override;
  QByteArray toByteArray() override;

  QVariantMap resultMap;
};

// IMessageDispatcher receives what the channel carries to this process.
class IMessageDispatcher : public QObject {
 public:
  using QObject::QObject;
  // Once for every message received: the sender's connection id, the envelope's type and the bytes.
  virtual void onMessage(const QString& connId, int messageType, const QByteArray& message) = 0;
  // A request of this process that will not be answered: it completes with {result, errMsg}.
  virtual void onError(int messageId, const QString& result, const QString& errMsg) = 0;
};

// IAccountChannel is this process's end of the cross-process channel.
class IAccountChannel : public QObject {
 public:
  using QObject::QObject;
  virtual bool isCreated() const = 0;
  // Opens this process's end; false when it is open already or cannot be opened.
  virtual bool create() = 0;
  virtual bool destory() = 0;
  // Hands message to the process its cid names; true when the transport took it.
  virtual bool send(AccountMessageHeader* message) = 0;
  // The connection ids under which the peer name is reachable now; an empty name asks for the
  // broadcast set.
  virtual QStringList getConnIds(const QString& name) const = 0;
  virtual QStringList getConnIds(const QStringList& names) const = 0;
  virtual QString getInternalConnId() const = 0;
  // The application names of the other live processes that use the channel through the bridge.
  virtual QStringList getElectronAppNames() const = 0;
  virtual void setTimeout(int ms) = 0;
  virtual void setDispatcher(IMessageDispatcher* dispatcher) = 0;
};

// The channel name every process of the suite opens its end under.
inline constexpr const char kIpcChannelName[] = "__#_ACCOUNTSDK WINIPC CHANNEL NAME_#__";

}  // namespace tallylite
