#include "tallylite/src/infocollect/info_collect.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QUrl>

#include "tallylite/include/iaccount.h"
#include "tallylite/include/iauthorization_service.h"
#include "tallylite/include/iinfo_collect_handler.h"
#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite::infoc {

namespace {

IInfoCollectHandler* handler() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  return kernel ? kernel->getInfoCollectHandler() : nullptr;
}

QString digest(const QByteArray& value) {
  if (value.isEmpty()) return QStringLiteral("empty");
  return QString::fromLatin1(QCryptographicHash::hash(value, QCryptographicHash::Sha1).toBase64());
}

}  // namespace

QString sessionKey() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  IAccount* account = kernel ? kernel->getAccount() : nullptr;
  IAuthorizationService* auth = kernel ? kernel->getAuthorizationService() : nullptr;
  if (account == nullptr || auth == nullptr || !account->isLoggedIn()) return {};
  const AuthInfo info = account->getAuthInfo();
  const qint64 refreshed = info.lastRefreshDateTime.isValid() ? info.lastRefreshDateTime.toMSecsSinceEpoch() : 0;
  return QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
      .arg(info.userId, QString::number(info.veloSid.size()), digest(info.veloSid.toUtf8()),
           digest(info.qvoSid.toUtf8()), digest(info.refreshToken.toUtf8()), digest(auth->getPublicKey()),
           QString::number(refreshed));
}

bool postRpcMonitorInfoCollect(const KNetworkRequestPtr& request, KNetworkReply* reply, int elapsedMs,
                               const QString& detail) {
  IInfoCollectHandler* collect = handler();
  if (!request || reply == nullptr || collect == nullptr) return false;
  // Without the one-time code of the login-information exchange.
  const QUrl url = request->getUrlForLog();
  return collect->postInfoCollect({{QStringLiteral("eventname"), QStringLiteral("rpcmonitor")},
                                   {QStringLiteral("host"), url.host(QUrl::FullyDecoded)},
                                   {QStringLiteral("api"), url.path(QUrl::FullyDecoded)},
                                   {QStringLiteral("resulttype"), request->getMethodName()},
                                   {QStringLiteral("rpcresult"), reply->getResult()},
                                   {QStringLiteral("duration"), QString::number(elapsedMs)},
                                   {QStringLiteral("httpcode"), reply->getHttpStatusCode()},
                                   {QStringLiteral("httpmethod"), request->getMethodName()},
                                   {QStringLiteral("callsource"), request->getSource()},
                                   {QStringLiteral("detail"), detail}});
}

bool postSignErrInfoCollect(const QString& callSource, const QString& detail) {
  IInfoCollectHandler* collect = handler();
  if (collect == nullptr) return false;
  return collect->postInfoCollect({{QStringLiteral("eventname"), QStringLiteral("signerror")},
                                   {QStringLiteral("result"), QStringLiteral("fail")},
                                   {QStringLiteral("callsource"), callSource},
                                   {QStringLiteral("detail"), detail}});
}

bool postApiMonitorInfoCollect(bool success, const QString& operation, const QString& callSource,
                               const QString& detail) {
  IInfoCollectHandler* collect = handler();
  if (collect == nullptr) return false;
  return collect->postInfoCollect({{QStringLiteral("eventname"), QStringLiteral("apimonitor")},
                                   {QStringLiteral("operation"), operation},
                                   {QStringLiteral("sidkey"), sessionKey()},
                                   {QStringLiteral("result"), success ? QStringLiteral("ok") : QStringLiteral("fail")},
                                   {QStringLiteral("callsource"), callSource},
                                   {QStringLiteral("detail"), detail}});
}

}  // namespace tallylite::infoc
