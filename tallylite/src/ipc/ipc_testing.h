// What the unit tests of the IPC layers share: a dispatcher that records what a channel hands it,
// and an in-process stand-in for the cross-process channel, for the tests of the IPC and task
// layers: every KLoopbackChannel of one KLoopbackBus is a "process" under a name of its own, and a
// message sent to another's connection id is encoded, then delivered to that one's dispatcher from
// the event loop, as a socket would. A channel can be made deaf (it drops what reaches it) or hold
// what reaches it until released, which is how a dead or slow peer looks.
#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <functional>

#include "tallylite/src/ipc/account_ipc.h"

namespace tallylite::testing {

// RecordingDispatcher keeps what a channel hands over, in order.
class RecordingDispatcher : public IMessageDispatcher {
 public:
  struct Message {
    QString from;
    int type;
    QByteArray bytes;
  };
  void onMessage(const QString& connId, int messageType, const QByteArray& message) override {
    messages.append({connId, messageType, message});
  }
  void onError(int, const QString&, const QString&) override {}
  QList<Message> messages;
};

class KLoopbackChannel;

// One message as it went over the bus, decoded.
struct SentMessage {
  QString from, to;
  int type = 0;
  int mid = 0;
  QString method;
  QVariantMap params;
  QVariantMap resultMap;
};

class KLoopbackBus {
 public:
  QMap<QString, QPointer<KLoopbackChannel>> channels;
  // The connection ids the broadcast set resolves to.
  QStringList broadcastSet;
  QList<SentMessage> sent;
};

class KLoopbackChannel : public IAccountChannel {
 public:
  KLoopbackChannel(QObject* parent, KLoopbackBus* bus, const QString& name)
      : IAccountChannel(parent), m_bus(bus), m_name(name) {}
  ~KLoopbackChannel() override { m_bus->channels.remove(connIdOf(m_name)); }

  static QString connIdOf(const QString& name) { return QString::fromLatin1(kIpcChannelName) + "." + name; }

  bool isCreated() const override { return m_created; }
  bool create() override {
    if (m_created) return false;
    m_created = true;
    m_bus->channels.insert(connIdOf(m_name), this);
    return true;
  }
  bool destory() override {
    m_created = false;
    m_bus->channels.remove(connIdOf(m_name));
    return true;
  }
  bool send(AccountMessageHeader* message) override {
    if (message == nullptr || !m_created) return false;
    const QByteArray bytes = message->toByteArray();
    SentMessage record{getInternalConnId(), message->cid, message->type, message->mid, {}, {}, {}};
    if (message->type == AccountMessageHeader::Request) {
      AccountRequestMessage decoded;
      decoded.fromByteArray(bytes);
      record.method = decoded.method;
      record.params = decoded.params;
    } else {
      AccountResponeMessage decoded;
      decoded.fromByteArray(bytes);
      record.resultMap = decoded.resultMap;
    }
    m_bus->sent.append(record);
    QPointer<KLoopbackChannel> target = m_bus->channels.value(message->cid);
    const QString from = getInternalConnId();
    const int type = message->type;
    QTimer::singleShot(0, this, [target, from, type, bytes] {
      if (target) target->receive(from, type, bytes);
    });
    return true;
  }
  QStringList getConnIds(const QString& name) const override {
    if (name.isEmpty()) return m_bus->broadcastSet;
    return m_bus->channels.contains(connIdOf(name)) ? QStringList{connIdOf(name)} : QStringList();
  }
  QStringList getConnIds(const QStringList& names) const override {
    QStringList ids;
    for (const QString& name : names) ids.append(getConnIds(name));
    return ids;
  }
  QString getInternalConnId() const override { return m_created ? connIdOf(m_name) : QString(); }
  QStringList getElectronAppNames() const override { return {}; }
  void setTimeout(int) override {}
  void setDispatcher(IMessageDispatcher* dispatcher) override { m_dispatcher = dispatcher; }

  // A deaf channel drops what reaches it; a holding one keeps it for release.
  void setDeaf(bool deaf) { m_deaf = deaf; }
  void setHolding(bool holding) { m_holding = holding; }
  void release() {
    const auto held = std::move(m_held);
    m_held.clear();
    for (const auto& deliver : held) deliver();
  }

 private:
  void receive(const QString& from, int type, const QByteArray& bytes) {
    if (m_deaf || m_dispatcher == nullptr) return;
    QPointer<IMessageDispatcher> dispatcher = m_dispatcher;
    const auto deliver = [dispatcher, from, type, bytes] {
      if (dispatcher) dispatcher->onMessage(from, type, bytes);
    };
    if (m_holding) {
      m_held.append(deliver);
      return;
    }
    deliver();
  }

  KLoopbackBus* m_bus;
  QString m_name;
  bool m_created = false;
  bool m_deaf = false;
  bool m_holding = false;
  IMessageDispatcher* m_dispatcher = nullptr;
  QList<std::function<void()>> m_held;
};

// LoopbackIpc is one "process": a KAccountIpc over a loopback channel named name.
class LoopbackIpc {
 public:
  LoopbackIpc(KLoopbackBus* bus, const QString& name)
      : ipc(nullptr, [bus, name](QObject* parent, const QString&) -> IAccountChannel* {
          return new KLoopbackChannel(parent, bus, name);
        }) {
    (void)ipc.init();
  }
  KLoopbackChannel* channel() const { return static_cast<KLoopbackChannel*>(ipc.channel()); }
  QString connId() const { return ipc.channel()->getInternalConnId(); }

  KAccountIpc ipc;
};

}  // namespace tallylite::testing
