// tallylite-host: a host of the account library for the whole-program tests. It loads the library as
// the bridge does (dlopen, local symbols, lazy binding) on the thread that runs its Qt event loop and
// takes one command a line on standard input, each run from the event loop in turn:
//
//   InitInterface | GetInterface | UninitInterface      the three exports
//   init <json parameters>                              init of the interface, with the log proxy
//   uninit | account | services | electronAppNames
//   ping [TOKEN]                                        answers "pong TOKEN" after all before it
//   reload                                              ends as below, then loads the library again
//   createTaskScheduler null|parent
//   publicKey | sign <json>                             the authorization service
//   grantAuthorizeCode MODE CHALLENGE [PERSISTENT]      answered later: "grantAuthorizeCode callback ..."
//   cookies URL | webviewCookies URL                    the cookie factory: name=value;domain;path each
//   deviceInfo | deviceNetworkStatus | deviceHeader <json>   the device access service
//   callTask GROUP TASK <json>                          a task of this process, as another would call it;
//                                                       its answer: "task GROUP <results>"
//   login|logout|switchAccount|upgradeAccount|downgradeAccount|updateAccountInfo|authorizeUrl <json>
//                                                       the login service; "NAME callback <result>" later
//   addTask GROUP TASK                                  a task of this process for the others: it adds
//                                                       the results "servedBy" and "params"
//   submitTo APP GROUP <json>                           the task scheduler: "submitTo true|false", then
//                                                       "taskResult CODE <map>" per step
//   collect                                             registers a monitoring collector: each record
//                                                       is printed "infoc <record>" as it comes
//   quit                                                (or the end of input)
//
// It answers each on standard output in one line beginning with the command's name, and writes
// there too every signal of the event object ("event <name>", with the new user id after
// currentAccountChanged) and every log line of the library ("log <level> <module> <message>").
// At the end it calls uninit and UninitInterface, as the bridge does, and unloads the library.
//
//   tallylite-host [--app NAME] [--lib PATH]
#include <dlfcn.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
#include <QtNetwork/QNetworkCookie>

#include "tallylite/include/iaccessbase_service.h"
#include "tallylite/include/iaccount.h"
#include "tallylite/include/iaccount_sdk.h"
#include "tallylite/include/iauthorization_service.h"
#include "tallylite/include/ibridge_log_proxy.h"
#include "tallylite/include/icookie_factory.h"
#include "tallylite/include/iinfo_collect_handler.h"
#include "tallylite/include/ilogin_service.h"
#include "tallylite/include/itask_scheduler.h"
#include "tallylite/include/itask_service.h"
#include "tallylite/testhost/account_json.h"

namespace {

std::mutex outMu;

void say(const QByteArray& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.constData(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The host's log proxy: every line of the library onto standard output.
class PrintingLogProxy : public IBridgeLogProxy {
 public:
  void writeInfo(const std::wstring& module, const std::wstring& message) override {
    put("info", module, message);
  }
  void writeWarning(const std::wstring& module, const std::wstring& message) override {
    put("warning", module, message);
  }
  void writeError(const std::wstring& module, const std::wstring& message) override {
    put("error", module, message);
  }

 private:
  static void put(const char* level, const std::wstring& module, const std::wstring& message) {
    say(QByteArray("log ") + level + " " + QString::fromStdWString(module).toUtf8() + " " +
        QString::fromStdWString(message).toUtf8());
  }
};

QByteArray compact(const QVariantMap& map) {
  return QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
}

QVariantMap parseMap(const QByteArray& json) { return QJsonDocument::fromJson(json).toVariant().toMap(); }

// The context of a task called by the host, as another process's call would make it: the answer,
// at once or at the resume, is printed.
class HostTaskContext : public tallylite::ITaskContext {
 public:
  HostTaskContext(QByteArray group, QVariantMap params) : group_(std::move(group)), params_(std::move(params)) {}
  bool isSuspend() const override { return suspended_; }
  bool suspend() override {
    suspended_ = true;
    return true;
  }
  bool resume() override {
    if (!suspended_ || resumed_) return !resumed_;
    resumed_ = true;
    say("task " + group_ + " " + compact(results_));
    return true;
  }
  bool cancel() override { return false; }
  const QVariantMap& getParams() const override { return params_; }
  void addResult(const QString& key, const QVariant& value) override { results_.insert(key, value); }
  const QVariantMap& getResult() const override { return results_; }

 private:
  QByteArray group_;
  QVariantMap params_;
  QVariantMap results_;
  bool suspended_ = false;
  bool resumed_ = false;
};

QByteArray cookieList(const QList<QNetworkCookie>& cookies) {
  QByteArray out;
  for (const QNetworkCookie& c : cookies) {
    if (!out.isEmpty()) out += ' ';
    out += c.name() + "=" + c.value() + ";" + c.domain().toUtf8() + ";" + c.path().toUtf8();
  }
  return out;
}

const char* const kSignals[] = {"initFinished",    "currentAccountChanged", "authInfoChanged",
                                "userInfoChanged", "companyInfoChanged",    "accountListInfoChanged",
                                "cookieUpdated",   "collectInfoChanged"};

class Host : public QObject {
  Q_OBJECT

 public:
  bool load(const QString& path) {
    path_ = path;
    handle_ = ::dlopen(QFile::encodeName(path).constData(), RTLD_LOCAL | RTLD_LAZY);
    if (handle_ == nullptr) {
      say(QByteArray("load failed: ").append(::dlerror()));
      return false;
    }
    init_ = reinterpret_cast<InitInterfaceFunc>(::dlsym(handle_, tallylite::kInitInterfaceName));
    get_ = reinterpret_cast<GetInterfaceFunc>(::dlsym(handle_, tallylite::kGetInterfaceName));
    uninit_ = reinterpret_cast<UninitInterfaceFunc>(::dlsym(handle_, tallylite::kUninitInterfaceName));
    if (!init_ || !get_ || !uninit_) {
      say("load failed: an export is missing");
      return false;
    }
    say("loaded");
    return true;
  }

  void startReading() {
    notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &Host::readInput);
  }

  // finish ends as the bridge does: uninit, UninitInterface, unload.
  void finish() {
    unload();
    say("bye");
  }

 private:
  void unload() {
    // What the library made for the host goes before the library's code does.
    suspended_.clear();
    delete schedulerParent_;
    schedulerParent_ = nullptr;
    if (sdk_ != nullptr) sdk_->uninit();
    if (uninit_) uninit_();
    sdk_ = nullptr;
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
    init_ = nullptr;
    get_ = nullptr;
    uninit_ = nullptr;
  }

 private slots:
  void readInput() {
    char buf[65536];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      notifier_->setEnabled(false);
      ended_ = true;
    } else {
      pending_.append(buf, static_cast<int>(n));
      int nl;
      while ((nl = pending_.indexOf('\n')) >= 0) {
        lines_.push_back(pending_.left(nl));
        pending_.remove(0, nl + 1);
      }
    }
    scheduleNext();
  }

  // One command a turn of the event loop, after what the previous one queued.
  void runNext() {
    scheduled_ = false;
    if (lines_.empty()) {
      if (ended_) QCoreApplication::quit();
      return;
    }
    const QByteArray line = lines_.front();
    lines_.pop_front();
    run(line.trimmed());
    scheduleNext();
  }

  void onSignal() {
    const QMetaMethod signal = sender()->metaObject()->method(senderSignalIndex());
    QByteArray line = "event " + signal.name();
    if (signal.name() == "currentAccountChanged") {
      tallylite::IAccount* account = sdk_ ? sdk_->getAccount() : nullptr;
      line += " " + (account ? account->getUserId().toUtf8() : QByteArray("(none)"));
    }
    say(line);
  }

 private:
  void scheduleNext() {
    if (scheduled_ || (lines_.empty() && !ended_)) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, "runNext", Qt::QueuedConnection);
  }

  void run(const QByteArray& line) {
    const int space = line.indexOf(' ');
    const QByteArray command = space < 0 ? line : line.left(space);
    const QByteArray argument = space < 0 ? QByteArray() : line.mid(space + 1).trimmed();
    if (command.isEmpty()) return;
    if (command == "quit") {
      lines_.clear();
      ended_ = true;
    } else if (command == "ping") {
      say(argument.isEmpty() ? QByteArray("pong") : "pong " + argument);
    } else if (command == "reload") {
      // As a host that ends its use of the library and starts again: everything it made goes.
      unload();
      if (!load(path_)) QCoreApplication::exit(1);
    } else if (command == "InitInterface") {
      say(QByteArray("InitInterface ") + (init_() ? "true" : "false"));
    } else if (command == "GetInterface") {
      tallylite::IAccountSDK* sdk = nullptr;
      const bool ok = get_(&sdk);
      if (sdk != nullptr && sdk != sdk_) connectSignals(sdk);
      sdk_ = sdk;
      say(QByteArray("GetInterface ") + (ok ? "true " : "false ") +
          (sdk ? QByteArray::number(reinterpret_cast<quintptr>(sdk), 16) : QByteArray("null")));
    } else if (command == "UninitInterface") {
      sdk_ = nullptr;
      say(QByteArray("UninitInterface ") + (uninit_() ? "true" : "false"));
    } else if (!sdk_) {
      say(command + " no-interface");
    } else if (command == "init") {
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(argument, &error);
      if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        say("init bad-json");
        return;
      }
      say(QByteArray("init ") + (sdk_->init(doc.toVariant().toMap(), &logProxy_) ? "true" : "false"));
    } else if (command == "uninit") {
      sdk_->uninit();
      say("uninit done");
    } else if (command == "account") {
      tallylite::IAccount* account = sdk_->getAccount();
      say("account " + (account ? tallylite::testhost::accountJson(*account) : QByteArray("null")));
    } else if (command == "services") {
      auto has = [](const void* p) { return p ? "1" : "0"; };
      say(QByteArray("services taskScheduler=") + has(sdk_->getTaskScheduler()) +
          " taskService=" + has(sdk_->getTaskService()) + " loginService=" + has(sdk_->getLoginService()) +
          " authorizationService=" + has(sdk_->getAuthorizationService()) + " cookieFactory=" +
          has(sdk_->getCookieFactory()) + " infoCollectHandler=" + has(sdk_->getInfoCollectHandler()) +
          " accessbaseService=" + has(sdk_->getAccessbaseService()) +
          " domainMgr=" + has(sdk_->getDomainMgr()));
    } else if (command == "electronAppNames") {
      say("electronAppNames " + sdk_->getElectronAppNames().join(QLatin1Char(',')).toUtf8());
    } else if (command == "createTaskScheduler") {
      if (argument == "parent" && schedulerParent_ == nullptr) schedulerParent_ = new QObject(this);
      QObject* parent = argument == "parent" ? schedulerParent_ : nullptr;
      say(QByteArray("createTaskScheduler ") + (sdk_->createTaskScheduler(parent) ? "object" : "null"));
    } else if (!runService(command, argument)) {
      say(command + " unknown");
    }
  }

  // runService runs a command of the library's services; false for an unknown command.
  bool runService(const QByteArray& command, const QByteArray& argument) {
    const QList<QByteArray> words = argument.split(' ');
    if (command == "publicKey") {
      tallylite::IAuthorizationService* auth = sdk_->getAuthorizationService();
      say("publicKey " + (auth ? auth->getPublicKey() : QByteArray("(none)")));
    } else if (command == "sign") {
      tallylite::IAuthorizationService* auth = sdk_->getAuthorizationService();
      QVariantMap results;
      const bool ok = auth && auth->sign(parseMap(argument), results);
      for (auto it = results.begin(); it != results.end(); ++it) it.value() = it.value().toString();
      say(QByteArray("sign ") + (ok ? "true " : "false ") + compact(results));
    } else if (command == "grantAuthorizeCode") {
      tallylite::IAuthorizationService* auth = sdk_->getAuthorizationService();
      const bool sent = auth && auth->grantAuthorizeCode(QString::fromUtf8(words.value(0)), QString::fromUtf8(words.value(1)),
                                                         QString::fromUtf8(words.value(2)), QPointer<QObject>(this),
                                                         [](bool success, const QString& code) {
                                                           say(QByteArray("grantAuthorizeCode callback ") +
                                                               (success ? "true " : "false ") + code.toUtf8());
                                                         });
      say(QByteArray("grantAuthorizeCode sent ") + (sent ? "true" : "false"));
    } else if (command == "cookies" || command == "webviewCookies") {
      tallylite::ICookieFactory* factory = sdk_->getCookieFactory();
      const QUrl url(QString::fromUtf8(argument));
      const QList<QNetworkCookie> cookies =
          !factory ? QList<QNetworkCookie>()
                   : command == "cookies" ? factory->queryCookies(url) : factory->queryWebviewCookies(url);
      say(command + " " + cookieList(cookies));
    } else if (command == "deviceInfo" || command == "deviceNetworkStatus" || command == "deviceHeader") {
      tallylite::IAccessbaseService* device = sdk_->getAccessbaseService();
      QString answer = QStringLiteral("(none)");
      if (device != nullptr) {
        answer = command == "deviceInfo"            ? device->getDeviceInfo()
                 : command == "deviceNetworkStatus" ? device->getDeviceNetworkStatus()
                                                    : device->getDeviceHeader(QString::fromUtf8(argument));
      }
      say(command + " " + answer.toUtf8());
    } else if (command == "collect") {
      tallylite::IInfoCollectHandler* handler = sdk_->getInfoCollectHandler();
      const bool added = handler && handler->addInfoCollectTask([](const QVariantMap& record) {
        say("infoc " + compact(record));
      });
      say(QByteArray("collect ") + (added ? "true" : "false"));
    } else if (command == "addTask") {
      tallylite::ITaskService* tasks = sdk_->getTaskService();
      const bool added = tasks && tasks->addTask(QString::fromUtf8(words.value(0)), QString::fromUtf8(words.value(1)),
                                                 this, [](tallylite::ITaskContextPtr weak) {
                                                   const auto context = weak.toStrongRef();
                                                   if (!context) return false;
                                                   context->addResult("servedBy", QCoreApplication::applicationName());
                                                   context->addResult("params", context->getParams());
                                                   return true;
                                                 });
      say(QByteArray("addTask ") + (added ? "true" : "false"));
    } else if (command == "submitTo") {
      tallylite::ITaskScheduler* scheduler = sdk_->getTaskScheduler();
      const bool ok = scheduler && scheduler->submitTo(QString::fromUtf8(words.value(0)), QString::fromUtf8(words.value(1)),
                                                       parseMap(words.mid(2).join(' ')), this,
                                                       [](tallylite::CallbackTaskResult result, const QVariantMap& map) {
                                                         say("taskResult " + QByteArray::number(int(result)) + " " +
                                                             compact(map));
                                                         return true;
                                                       });
      say(QByteArray("submitTo ") + (ok ? "true" : "false"));
    } else if (command == "callTask") {
      tallylite::ITaskService* tasks = sdk_->getTaskService();
      const QByteArray group = words.value(0);
      auto context = QSharedPointer<HostTaskContext>::create(group, parseMap(words.mid(2).join(' ')));
      const bool ok = tasks && tasks->callTask(QString::fromUtf8(group), QString::fromUtf8(words.value(1)),
                                               context.staticCast<tallylite::ITaskContext>().toWeakRef());
      say("callTask " + group + (ok ? " true" : " false") + (context->isSuspend() ? " suspended" : "") + " " +
          compact(context->getResult()));
      // A suspended task is kept until it answers, as the task market keeps it.
      if (context->isSuspend()) suspended_.append(context);
    } else if (loginOperations().contains(command)) {
      tallylite::ILoginService* login = sdk_->getLoginService();
      const QByteArray name = command;
      const tallylite::CallbackFunction callback = [name](const QVariantMap& result) {
        say(name + " callback " + compact(result));
      };
      const QVariantMap params = parseMap(argument);
      bool started = false;
      if (login != nullptr) {
        if (command == "login") started = login->loginCallback(params, callback);
        if (command == "logout") started = login->logout(params, callback);
        if (command == "switchAccount") started = login->switchAccount(params, callback);
        if (command == "upgradeAccount") started = login->upgradeAccount(params, callback);
        if (command == "downgradeAccount") started = login->downgradeAccount(params, callback);
        if (command == "updateAccountInfo") started = login->updateAccountInfo(params, callback);
        if (command == "authorizeUrl") started = login->getUrlWithAuthorizeCode(params, callback);
      }
      say(command + (started ? " started true" : " started false"));
    } else {
      return false;
    }
    return true;
  }

  static const QList<QByteArray>& loginOperations() {
    static const QList<QByteArray> names{"login",           "logout",           "switchAccount", "upgradeAccount",
                                         "downgradeAccount", "updateAccountInfo", "authorizeUrl"};
    return names;
  }

  void connectSignals(tallylite::IAccountSDK* sdk) {
    QObject* events = sdk->getEventObject();
    for (const char* name : kSignals) {
      const QByteArray signal = QByteArray::number(QSIGNAL_CODE) + name + "()";
      connect(events, signal.constData(), this, SLOT(onSignal()));
    }
  }

  QString path_;
  void* handle_ = nullptr;
  InitInterfaceFunc init_ = nullptr;
  GetInterfaceFunc get_ = nullptr;
  UninitInterfaceFunc uninit_ = nullptr;
  tallylite::IAccountSDK* sdk_ = nullptr;
  PrintingLogProxy logProxy_;
  QObject* schedulerParent_ = nullptr;  // owns the schedulers made for the host
  QList<QSharedPointer<HostTaskContext>> suspended_;
  QSocketNotifier* notifier_ = nullptr;
  QByteArray pending_;
  std::deque<QByteArray> lines_;
  bool ended_ = false;
  bool scheduled_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() % 2 == 0) {
    std::fprintf(stderr, "usage: tallylite-host [--app NAME] [--lib PATH]\n");
    return 2;
  }
  QString library = QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/") +
                    QStringLiteral(TALLYLITE_LIBRARY_FILE);
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == QStringLiteral("--app")) {
      QCoreApplication::setApplicationName(args[i + 1]);
    } else if (args[i] == QStringLiteral("--lib")) {
      library = args[i + 1];
    } else {
      std::fprintf(stderr, "usage: tallylite-host [--app NAME] [--lib PATH]\n");
      return 2;
    }
  }
  Host host;
  if (!host.load(library)) return 1;
  host.startReading();
  const int code = app.exec();
  host.finish();
  return code;
}

#include "host_main.moc"
