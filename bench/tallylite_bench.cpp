// What every request of the account library to the account service pays on top of the transport:
// the proof-of-possession token ("X-Pop-Token", an ES256 signature with the account's key pair),
// the cookies of the signed-in account for the request's URL, and both attached to one request as
// the request builder does. The key pair is made once, over a device library of the benchmark's
// own (the stored key's protection is paid once per process, not per request).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkRequest>

#include "tallylite/include/iauthorization_service.h"
#include "tallylite/include/ibridge_log_proxy.h"
#include "tallylite/include/icookie_factory.h"
#include "tallylite/src/accessbase/gatebase_testing.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace {

tallylite::KAccountKernel* g_kernel = nullptr;

// The library's warnings and errors go to standard error: a failed step shows why. (The device
// library needs a log proxy to be handed over before it protects the key pair.)
class StderrLog : public IBridgeLogProxy {
 public:
  void writeInfo(const std::wstring&, const std::wstring&) override {}
  void writeWarning(const std::wstring&, const std::wstring& message) override { print(message); }
  void writeError(const std::wstring&, const std::wstring& message) override { print(message); }

 private:
  static void print(const std::wstring& message) { std::fprintf(stderr, "%ls\n", message.c_str()); }
};

const QString kGrantPath = QStringLiteral("/passport/secure/api/grant_authorize_code");
const QUrl kGrantUrl(QStringLiteral("https://account.quillo.example") + kGrantPath);

void BM_PopToken(benchmark::State& state) {
  tallylite::IAuthorizationService* auth = g_kernel->getAuthorizationService();
  QByteArray token;
  for (auto _ : state) {
    if (!auth->signPopToken(QStringLiteral("POST"), kGrantPath, QStringLiteral("CV"), token)) {
      state.SkipWithError("signPopToken failed");
      break;
    }
    benchmark::DoNotOptimize(token.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PopToken);

void BM_CookieFactory(benchmark::State& state) {
  tallylite::ICookieFactory* cookies = g_kernel->getCookieFactory();
  for (auto _ : state) {
    QList<QNetworkCookie> list = cookies->queryCookies(kGrantUrl);
    benchmark::DoNotOptimize(list.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CookieFactory);

// Both, as attached to each request.
void BM_AttachAuthToRequest(benchmark::State& state) {
  tallylite::IAuthorizationService* auth = g_kernel->getAuthorizationService();
  for (auto _ : state) {
    QNetworkRequest request(kGrantUrl);
    if (!auth->attachAuthCookiesAndHeadersToRequest(&request, QStringLiteral("POST"), kGrantUrl) ||
        !request.hasRawHeader("X-Pop-Token")) {
      state.SkipWithError("attach failed");
      break;
    }
    benchmark::DoNotOptimize(request.rawHeader("Cookie").data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttachAuthToRequest);

bool signIn(tallylite::KAccountKernel* kernel) {
  QList<QNetworkCookie> cookies;
  const QList<QPair<QByteArray, QByteArray>> values{{"uid", "1001"},  {"qvo_sid", "QS-1001"}, {"itk", "IT1"},
                                                    {"cv", "CV"},     {"rtk", "RT1"},         {"exp", "86400"},
                                                    {"nexp", "3600"}, {"velo_sid", "V1"}};
  for (const auto& [name, value] : values) {
    QNetworkCookie cookie(name, value);
    cookie.setExpirationDate(QDateTime::currentDateTime().addDays(1));
    cookies.append(cookie);
  }
  return kernel->getDataManager()->setCurrentAccount(cookies);
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir storage;
  if (!storage.isValid()) return 1;
  int qtArgc = 1;
  char name[] = "tallylite_bench";
  char* qtArgv[] = {name, nullptr};
  QCoreApplication app(qtArgc, qtArgv);
  tallylite::testing::ScopedFakeDeviceLibrary device;
  StderrLog log;
  auto* kernel = new tallylite::KAccountKernel();
  (void)kernel->init({{QStringLiteral("app"), QVariantMap{{QStringLiteral("localStoragePath"), storage.path()}}}},
                     &log);
  if (!signIn(kernel)) return 1;
  g_kernel = kernel;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kernel->uninit();
  delete kernel;
  return 0;
}
