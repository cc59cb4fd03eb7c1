// The request/answer layer over the cross-process channel. Every process has one KAccountIpc, which
// owns the channel, the client (requests to other processes, each answered once: by the peer, by
// its time-out or by a transport error), the server (the methods this process serves, each request
// answered once through its reply sink) and the dispatcher that routes what the channel receives.
// All of it lives on the thread that calls init, whose Qt event loop runs its timers and sockets.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <functional>

#include "tallylite/src/ipc/account_message.h"

class QTimer;
class QTimerEvent;

namespace tallylite {

// The reply sink of one request: results are added, then one answer is sent.
class IAccountIpcRespone {
 public:
  virtual void addParam(const QString& key, const QVariant& value) = 0;
  // Sends {"result": "ok"|"fail", "errMsg" (when not empty), "data" (when added to)}; the first
  // call only, later ones are false.
  virtual bool notifyResult(bool ok, const QString& errMsg) = 0;

 protected:
  ~IAccountIpcRespone() = default;
};

using IAccountIpcResponePtr = QSharedPointer<IAccountIpcRespone>;
using IpcCallbackTask = std::function<void(const QVariantMap& result)>;
using IpcCallbackTaskEx = std::function<void(const QList<QVariantMap>& results)>;
using MethodTask = std::function<bool(const QVariantMap& params, IAccountIpcResponePtr responder)>;

// IMethodHandler is an object that serves a table of methods; its destruction unregisters them.
class IMethodHandler : public QObject {
 public:
  using QObject::QObject;
  virtual QMap<QString, MethodTask> getMethods() = 0;
};

class IAccountIpcClient : public QObject {
 public:
  using QObject::QObject;
  // Sends method to connId; callback gets the answer, {"result": "timeout"} or an error map, once,
  // and only while receiver exists. "ipcTimeout" in params is the request's time-out.
  virtual bool send(const QString& connId, const QString& method, const QVariantMap& params,
                    QPointer<QObject> receiver, const IpcCallbackTask& callback) = 0;
  // The same to every connection of name (or of names); callback gets all the maps, in order of
  // arrival, once every target has completed. False when no target is reachable.
  virtual bool sendTo(const QString& name, const QString& method, const QVariantMap& params,
                      QPointer<QObject> receiver, const IpcCallbackTaskEx& callback) = 0;
  virtual bool sendTo(const QStringList& names, const QString& method, const QVariantMap& params,
                      QPointer<QObject> receiver, const IpcCallbackTaskEx& callback) = 0;
  virtual bool broadcast(const QString& method, const QVariantMap& params, QPointer<QObject> receiver,
                         const IpcCallbackTaskEx& callback) = 0;
  virtual void setTimeout(int ms) = 0;
  virtual void onRespone(AccountResponeMessage* message) = 0;
};

class IAccountIpcServer : public QObject {
 public:
  using QObject::QObject;
  virtual bool start() = 0;
  virtual bool registerMethods(IMethodHandler* handler) = 0;
  virtual bool unregisterMethods(IMethodHandler* handler) = 0;
  virtual void onRequest(const QString& respConnId, AccountRequestMessage* message) = 0;
};

class IAccountIpc {
 public:
  virtual IAccountIpcClient* client() const = 0;
  virtual IAccountIpcServer* server() const = 0;
  virtual IAccountChannel* channel() const = 0;

 protected:
  ~IAccountIpc() = default;
};

class KAccountIpcClient : public IAccountIpcClient {
 public:
  explicit KAccountIpcClient(IAccountChannel* channel, QObject* parent = nullptr);

  bool send(const QString& connId, const QString& method, const QVariantMap& params, QPointer<QObject> receiver,
            const IpcCallbackTask& callback) override;
  bool sendTo(const QString& name, const QString& method, const QVariantMap& params, QPointer<QObject> receiver,
              const IpcCallbackTaskEx& callback) override;
  bool sendTo(const QStringList& names, const QString& method, const QVariantMap& params,
              QPointer<QObject> receiver, const IpcCallbackTaskEx& callback) override;
  bool broadcast(const QString& method, const QVariantMap& params, QPointer<QObject> receiver,
                 const IpcCallbackTaskEx& callback) override;
  // Taken only above 5000 ms.
  void setTimeout(int ms) override;
  void onRespone(AccountResponeMessage* message) override;

  int timeout() const { return m_timeout; }

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void addCallbackTask(int messageId, int timeoutMs, const IpcCallbackTask& task);
  void handleMessage(int messageId, const QVariantMap& result);

  IAccountChannel* m_channel;
  int m_timeout = 5000;
  QMutex m_mutex;
  QHash<int, IpcCallbackTask> m_callbacks;
  QHash<int, int> m_timers;
};

class KAccountIpcServer : public IAccountIpcServer {
 public:
  explicit KAccountIpcServer(IAccountChannel* channel, QObject* parent = nullptr);

  bool start() override;
  bool registerMethods(IMethodHandler* handler) override;
  bool unregisterMethods(IMethodHandler* handler) override;
  void onRequest(const QString& respConnId, AccountRequestMessage* message) override;

  bool registerMethod(const QString& name, const MethodTask& task);
  void unregisterMethod(const QString& name);

 private:
  bool handleMessage(const QString& method, const QVariantMap& params, IAccountIpcResponePtr responder);
  bool getAppInfo(const QVariantMap& params, IAccountIpcResponePtr responder);

  IAccountChannel* m_channel;
  QMap<QString, MethodTask> m_tasks;
};

class KAccountIpcRespone : public IAccountIpcRespone {
 public:
  KAccountIpcRespone(IAccountChannel* channel, const QString& respConnId, int mid);

  void addParam(const QString& key, const QVariant& value) override;
  bool notifyResult(bool ok, const QString& errMsg) override;

 private:
  bool send(const QVariantMap& result);

  bool m_notified = false;
  int m_mid;
  IAccountChannel* m_channel;
  QString m_respConnId;
  QVariantMap m_result;
  QVariantMap m_data;
};

class KMessageDispatcher : public IMessageDispatcher {
 public:
  KMessageDispatcher(QObject* parent, IAccountIpcClient* client, IAccountIpcServer* server);

  void onMessage(const QString& connId, int messageType, const QByteArray& message) override;
  void onError(int messageId, const QString& result, const QString& errMsg) override;

 private:
  void handleMessage(const QString& connId, AccountMessageHeader* header, int expectedType);

  IAccountIpcClient* m_client;
  IAccountIpcServer* m_server;
};

// makes the channel of a KAccountIpc, as a child of parent under the channel name.
using ChannelFactory = std::function<IAccountChannel*(QObject* parent, const QString& channelName)>;

class KAccountIpc : public QObject, public IAccountIpc {
  Q_OBJECT

 public:
  // The channel of this platform.
  explicit KAccountIpc(QObject* parent);
  // The channel factory makes; tests give an in-process one.
  KAccountIpc(QObject* parent, ChannelFactory factory);
  ~KAccountIpc() override;

  // Makes the channel, client, server and dispatcher and opens the channel, retried every 5 s
  // (9 times) when it cannot be opened now; a second init logs "already init!". True.
  bool init();
  // Closes the channel.
  void uninit();

  IAccountIpcClient* client() const override { return m_client; }
  IAccountIpcServer* server() const override { return m_server; }
  IAccountChannel* channel() const override { return m_channel; }
  IMessageDispatcher* dispatcher() const { return m_dispatcher; }

 private slots:
  void startCheckChannelTimer();

 private:
  ChannelFactory m_factory;
  bool m_initialised = false;
  QTimer* m_checkTimer = nullptr;
  int m_retryCount = 0;
  QPointer<IAccountChannel> m_channel;
  QPointer<KAccountIpcServer> m_server;
  QPointer<KAccountIpcClient> m_client;
  QPointer<KMessageDispatcher> m_dispatcher;
};

namespace internal {
// The process's next message id; the first is 0.
int generateMessageId();
}  // namespace internal

}  // namespace tallylite
