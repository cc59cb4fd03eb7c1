// The account library's cross-process channel: a request and its answer between two processes over
// the Linux channel (requests per second), and the message cipher on a 4 KiB parameter map, written
// and read back (bytes per second). The second process is this program forked before Qt starts: it
// opens the channel under a name of its own and serves until it is ended.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QSocketNotifier>

#include "tallylite/src/ipc/account_ipc.h"

namespace {

tallylite::KAccountIpc* g_ipc = nullptr;
QString g_peer;

void BM_IpcRoundTrip(benchmark::State& state) {
  QObject receiver;
  const QString connId = QString::fromLatin1(tallylite::kIpcChannelName) + "." + g_peer;
  for (auto _ : state) {
    bool answered = false;
    bool ok = false;
    (void)g_ipc->client()->send(connId, QStringLiteral("getAppInfo"), {}, &receiver, [&](const QVariantMap& result) {
      answered = true;
      ok = result.value(QStringLiteral("result")).toString() == QStringLiteral("ok");
    });
    while (!answered) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!ok) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpcRoundTrip)->UseRealTime();

void BM_MessageCipher4KiB(benchmark::State& state) {
  tallylite::AccountRequestMessage request;
  request.cid = QStringLiteral("peer");
  request.method = QStringLiteral("callTask");
  for (int i = 0; i < 64; ++i) request.params.insert(QStringLiteral("key%1").arg(i, 3, 10, QLatin1Char('0')), QString(48, 'v'));
  int64_t bytes = 0;
  for (auto _ : state) {
    const QByteArray wire = request.toByteArray();
    tallylite::AccountRequestMessage back;
    back.fromByteArray(wire);
    benchmark::DoNotOptimize(back.params.size());
    bytes += wire.size();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MessageCipher4KiB);

// servePeer runs the second process: its channel under name, until the parent closes its end of
// done (then it closes the channel as it ends).
int servePeer(const QString& name, int done) {
  int argc = 1;
  char program[] = "tallylite_ipc_peer";
  char* argv[] = {program, nullptr};
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(name);
  tallylite::KAccountIpc ipc(nullptr);
  (void)ipc.init();
  QSocketNotifier closed(done, QSocketNotifier::Read);
  QObject::connect(&closed, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  const QString suffix = QString::number(::getpid());
  int done[2];
  if (::pipe(done) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(done[1]);
    return servePeer(QStringLiteral("benchB-") + suffix, done[0]);
  }
  ::close(done[0]);
  int qtArgc = 1;
  char name[] = "tallylite_ipc_bench";
  char* qtArgv[] = {name, nullptr};
  QCoreApplication app(qtArgc, qtArgv);
  QCoreApplication::setApplicationName(QStringLiteral("benchA-") + suffix);
  tallylite::KAccountIpc ipc(nullptr);
  (void)ipc.init();
  g_ipc = &ipc;
  g_peer = QStringLiteral("electronFramework@benchB-") + suffix;
  const QDeadlineTimer deadline(10000);
  while (ipc.channel()->getConnIds(g_peer).isEmpty() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(done[1]);
  ::waitpid(child, nullptr, 0);
  return 0;
}
