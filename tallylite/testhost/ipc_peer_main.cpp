// tallylite-ipc-peer: a process of the suite on the cross-process channel, for the whole-program
// tests. It opens the channel under the application name it is given, with the account library's
// own IPC, task server and scheduler (linked, not loaded: it makes no kernel), runs their Qt event
// loop and takes one command a line on standard input:
//
//   ping TOKEN                          answers "pong TOKEN" after all before it
//   names                               "names A,B": the other applications on the channel
//   connIds NAME                        "connIds ID,ID"
//   send NAME METHOD <json>             to the process named NAME on the channel (an IPC name):
//                                       later "answer METHOD <result>"
//   addTask GROUP TASK finish|suspend   a task of this process; a finishing one adds the results
//                                       "servedBy" (this application) and "params"
//   addTask GROUP TASK reply <json>     a task that finishes with the members of <json> as its
//                                       results (a grant, a user record, ...)
//   resume GROUP | cancel GROUP         the group's latest suspended task: "resume true" ...
//   submitTo APP GROUP <json> | submitToAll GROUP <json>
//                                       "submit true|false", then "task CODE <map>" per step
//   quit                                (or the end of input)
//   officeServe <json>                  the office suite's meeting side (office_meeting_peer.h)
//
// It prints "ready CONNID" once the channel is open (CONNID is empty when it could not be opened),
// and "recv TYPE MID METHOD <params>" for every request that reaches it.
//
//   tallylite-ipc-peer --app NAME [--office]
//
// With --office it opens the channel under the bare NAME, as the office suite's processes do
// ("velooffice", "velo", ..., "lumo"), instead of "electronFramework@NAME".
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QSocketNotifier>
#include <cstdio>
#include <memory>

#include "tallylite/src/ipc/account_ipc.h"
#include "tallylite/src/ipc/linux/account_ipc_channel_linux.h"
#include "tallylite/src/task/task_scheduler.h"
#include "tallylite/src/task/task_server.h"
#include "tallylite/testhost/office_meeting_peer.h"

namespace {

void out(const QByteArray& line) {
  std::fwrite(line.constData(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QByteArray json(const QVariant& value) { return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact); }

QVariantMap toMap(const QByteArray& text) { return QJsonDocument::fromJson(text).toVariant().toMap(); }

// SpyDispatcher prints the requests that arrive, then hands everything to the IPC's dispatcher.
class SpyDispatcher : public tallylite::IMessageDispatcher {
 public:
  explicit SpyDispatcher(tallylite::IMessageDispatcher* next) : next_(next) {}
  void onMessage(const QString& connId, int messageType, const QByteArray& message) override {
    if (messageType == tallylite::AccountMessageHeader::Request) {
      tallylite::AccountRequestMessage request;
      request.fromByteArray(message);
      out("recv " + QByteArray::number(request.type) + " " + QByteArray::number(request.mid) + " " +
          request.method.toUtf8() + " " + json(request.params));
    }
    next_->onMessage(connId, messageType, message);
  }
  void onError(int messageId, const QString& result, const QString& errMsg) override {
    next_->onError(messageId, result, errMsg);
  }

 private:
  tallylite::IMessageDispatcher* next_;
};

class Peer : public QObject {
 public:
  // ipcName: the name to open the channel under; empty: the application's IPC name.
  explicit Peer(const QString& ipcName)
      : ipc_(nullptr,
             [ipcName](QObject* parent, const QString& channelName) -> tallylite::IAccountChannel* {
               return new tallylite::KAccountIpcChannelLinux(parent, channelName, ipcName);
             }),
        ipcName_(ipcName) {}

  void start() {
    // The task server registers its methods with the IPC's server, which init makes.
    (void)ipc_.init();
    server_ = std::make_unique<tallylite::KTaskServer>(nullptr, &ipc_);
    scheduler_ = std::make_unique<tallylite::KTaskScheduler>(nullptr, &ipc_, server_.get());
    spy_ = new SpyDispatcher(ipc_.dispatcher());
    spy_->setParent(this);
    ipc_.channel()->setDispatcher(spy_);
    const QString connId = ipc_.channel()->getInternalConnId();
    out("ready " + connId.toUtf8());
    if (connId.isEmpty()) tellHolder();
    notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readInput(); });
  }

 private:
  void readInput() {
    char buf[65536];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      notifier_->setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending_.append(buf, static_cast<int>(n));
    int nl;
    while ((nl = pending_.indexOf('\n')) >= 0) {
      const QByteArray line = pending_.left(nl).trimmed();
      pending_.remove(0, nl + 1);
      run(line);
    }
  }

  // tellHolder says on standard error what stands at the name's lock file and alive marker, for a
  // test that finds the name held.
  void tellHolder() const {
    const QString name =
        QString::fromLatin1(tallylite::kIpcChannelName) + "." +
        (ipcName_.isEmpty() ? QStringLiteral("electronFramework@") + QCoreApplication::applicationName()
                            : ipcName_);
    for (const QString& path : {QStringLiteral("/tmp/%1.lock").arg(name),
                                QStringLiteral("%1/%2.alive").arg(QDir::tempPath(), name)}) {
      const QFileInfo info(path);
      QFile file(path);
      const QByteArray content = file.open(QIODevice::ReadOnly) ? file.read(256) : QByteArray("(unreadable)");
      std::fprintf(stderr, "%s: %s\n", qPrintable(path),
                   info.exists() ? qPrintable(QStringLiteral("owner %1, mode %2, %3 bytes: %4")
                                                  .arg(info.owner())
                                                  .arg(static_cast<int>(info.permissions()), 0, 16)
                                                  .arg(info.size())
                                                  .arg(QString::fromUtf8(content).replace('\n', ' ')))
                                 : "none");
    }
  }

  tallylite::CallbackTask printSteps() {
    return [](tallylite::CallbackTaskResult result, const QVariantMap& map) {
      out("task " + QByteArray::number(static_cast<int>(result)) + " " + json(map));
      return true;
    };
  }

  void run(const QByteArray& line) {
    const QList<QByteArray> words = line.split(' ');
    const QByteArray command = words.value(0);
    const auto rest = [&words](int from) { return words.mid(from).join(' '); };
    if (command == "quit") {
      QCoreApplication::quit();
    } else if (command == "ping") {
      out("pong " + words.value(1));
    } else if (command == "names") {
      out("names " + ipc_.channel()->getElectronAppNames().join(QLatin1Char(',')).toUtf8());
    } else if (command == "connIds") {
      out("connIds " + ipc_.channel()->getConnIds(QString::fromUtf8(words.value(1))).join(QLatin1Char(',')).toUtf8());
    } else if (command == "send") {
      const QByteArray method = words.value(2);
      const QString connId = QString::fromLatin1(tallylite::kIpcChannelName) + "." + QString::fromUtf8(words.value(1));
      const bool sent = ipc_.client()->send(connId, QString::fromUtf8(method),
                                            toMap(rest(3)), this, [method](const QVariantMap& result) {
                                              out("answer " + method + " " + json(result));
                                            });
      if (!sent) out("answer " + method + " refused");
    } else if (command == "addTask") {
      const bool suspend = words.value(3) == "suspend";
      const bool reply = words.value(3) == "reply";
      const QVariantMap results = toMap(rest(4));
      const bool added = server_->addTask(
          QString::fromUtf8(words.value(1)), QString::fromUtf8(words.value(2)), this,
          [suspend, reply, results](tallylite::ITaskContextPtr weak) {
            const auto context = weak.toStrongRef();
            if (!context) return false;
            out("called " + json(context->getParams()));
            if (suspend) {
              context->suspend();
              return true;
            }
            if (reply) {
              for (auto it = results.constBegin(); it != results.constEnd(); ++it) context->addResult(it.key(), it.value());
              return true;
            }
            context->addResult(QStringLiteral("servedBy"), QCoreApplication::applicationName());
            context->addResult(QStringLiteral("params"), context->getParams());
            return true;
          });
      out(QByteArray("addTask ") + (added ? "true" : "false"));
    } else if (command == "resume" || command == "cancel") {
      const auto context = server_->getTaskContext(QString::fromUtf8(words.value(1))).toStrongRef();
      if (context) context->addResult(QStringLiteral("servedBy"), QCoreApplication::applicationName());
      const bool ok = context && (command == "resume" ? context->resume() : context->cancel());
      out(command + (ok ? " true" : " false"));
    } else if (command == "submitTo") {
      const bool ok = scheduler_->submitTo(QString::fromUtf8(words.value(1)), QString::fromUtf8(words.value(2)),
                                          toMap(rest(3)), this, printSteps());
      out(QByteArray("submit ") + (ok ? "true" : "false"));
    } else if (command == "submitToAll") {
      const bool ok = scheduler_->submitToAll(QString::fromUtf8(words.value(1)), toMap(rest(2)), this, printSteps());
      out(QByteArray("submit ") + (ok ? "true" : "false"));
    } else if (testhost::runOfficeMeetingCommand(server_.get(), this, command, rest(1), out)) {
    } else if (!command.isEmpty()) {
      out(command + " unknown");
    }
  }

  tallylite::KAccountIpc ipc_;
  QString ipcName_;
  std::unique_ptr<tallylite::KTaskServer> server_;
  std::unique_ptr<tallylite::KTaskScheduler> scheduler_;
  SpyDispatcher* spy_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
  QByteArray pending_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  const bool office = args.size() == 4 && args[3] == QStringLiteral("--office");
  if ((args.size() != 3 && !office) || args[1] != QStringLiteral("--app")) {
    std::fprintf(stderr, "usage: tallylite-ipc-peer --app NAME [--office]\n");
    return 2;
  }
  QCoreApplication::setApplicationName(args[2]);
  Peer peer(office ? args[2] : QString());
  peer.start();
  return app.exec();
}
