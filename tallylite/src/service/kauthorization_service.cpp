#include "tallylite/src/service/kauthorization_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QThread>
#include <QtNetwork/QNetworkRequest>
#include <atomic>
#include <memory>

#include "tallylite/common/account/crypto/ecdsa_crypto.h"
#include "tallylite/src/context/account_context.h"
#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/utility.h"
#include "tallylite/src/infocollect/info_collect.h"
#include "tallylite/src/network/compact_json.h"
#include "tallylite/src/network/knetworkmanager.h"
#include "tallylite/src/network/knetworkrequestbuilder.h"
#include "tallylite/src/service/kcookiefactory.h"
#include "tallylite/src/storage/key_storage_container.h"
#include "tallylite/src/tallylite/account_kernel.h"

#ifndef TALLYLITE_KEYPAIR_PASSPHRASE_TABLE
#error "TALLYLITE_KEYPAIR_PASSPHRASE_TABLE (the key pair's pass phrase table) is set by the build"
#endif

namespace tallylite {

namespace {

IAccount* getCurrentAccount() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  return kernel ? kernel->getAccount() : nullptr;
}

QByteArray base64Url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString productName() { return KAccountContext::getInstance().getProductName(); }

// KeyPairFirstUse makes the first uses of the key store one at a time: the threads of this process
// by a mutex, the processes of the suite by an exclusive lock on "keypair.lock" beside "default.ini"
// (without that file, threads only). Two first uses at once thus load one pair, never make two.
class KeyPairFirstUse {
 public:
  explicit KeyPairFirstUse(const QString& folder) : m_locker(&mutex()) {
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/keypair.lock"));
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~KeyPairFirstUse() {
    if (m_fd >= 0) ::close(m_fd);  // closing ends the lock
  }
  KeyPairFirstUse(const KeyPairFirstUse&) = delete;
  KeyPairFirstUse& operator=(const KeyPairFirstUse&) = delete;

 private:
  static QMutex& mutex() {
    static QMutex m;
    return m;
  }
  QMutexLocker m_locker;
  int m_fd = -1;
};

// The calling thread's key-pair object, the service it was made for, and whether it has tried.
struct ThreadKeyPair {
  std::uint64_t generation = 0;
  std::unique_ptr<acctsdk::ICrypto> crypto;
};
thread_local ThreadKeyPair s_threadKeyPair;

std::atomic<std::uint64_t> s_generations{0};

}  // namespace

QByteArray internal::keyPairPassPhrase() {
  const QByteArray table = QByteArray::fromHex(TALLYLITE_KEYPAIR_PASSPHRASE_TABLE);
  QByteArray phrase(table.size(), '\0');
  for (int i = 0; i < table.size(); ++i)
    phrase[i] = static_cast<char>(static_cast<unsigned char>(table[i]) ^ ((0x5A + 7 * i) & 0xFF));
  return phrase;
}

KAuthorizationService::KAuthorizationService(QObject* parent, GateBaseManager* gateBase)
    : QObject(parent), m_gateBase(gateBase), m_generation(++s_generations) {
  if (parent != nullptr) moveToThread(parent->thread());
}

KAuthorizationService::~KAuthorizationService() = default;

KKeyStorageContainer& KAuthorizationService::getKeyStroage() const {
  QMutexLocker locker(&m_keyMutex);
  if (m_keyStorage == nullptr) m_keyStorage = std::make_unique<KKeyStorageContainer>(m_gateBase);
  return *m_keyStorage;
}

acctsdk::ICrypto* KAuthorizationService::getCryptoInstance() const {
  ThreadKeyPair& mine = s_threadKeyPair;
  if (mine.generation == m_generation) return mine.crypto.get();
  mine.generation = m_generation;
  mine.crypto.reset();
  auto crypto = std::make_unique<acctsdk::KECDSACrypto>();
  bool ok;
  {
    KKeyStorageContainer& storage = getKeyStroage();
    const KeyPairFirstUse lock(QFileInfo(storage.fileName(true)).absolutePath());
    ok = crypto->init(&storage, internal::keyPairPassPhrase());
  }
  if (ok) {
    KLOG_INFO(QStringLiteral("KECDSACrypto init success"));
  } else {
    KLOG_INFO(QStringLiteral("KECDSACrypto init failed, error:%1").arg(crypto->getErrorString()));
    crypto.reset();
  }
  mine.crypto = std::move(crypto);
  return mine.crypto.get();
}

QByteArray KAuthorizationService::getPublicKey() const {
  acctsdk::ICrypto* crypto = getCryptoInstance();
  return crypto ? crypto->getJWKPublicKey() : QByteArray();
}

bool KAuthorizationService::generatePKCEParam(QString& codeVerifier, QString& codeChallenge) {
  return acctsdk::utility::generatePKCEParam(codeVerifier, codeChallenge);
}

bool KAuthorizationService::signMessage(const QByteArray& message, QByteArray& signature) {
  return signMessageImpl(message, signature, nullptr);
}

bool KAuthorizationService::signMessageImpl(const QByteArray& message, QByteArray& signature, QString* error) {
  const auto fail = [error](const QString& text) {
    KLOG_WARNING(QStringLiteral("errorString=%1").arg(text));
    if (error != nullptr) *error = text;
    (void)infoc::postSignErrInfoCollect(productName(), text);
    return false;
  };
  acctsdk::ICrypto* crypto = getCryptoInstance();
  if (crypto == nullptr) return fail(QStringLiteral("InvalidCrypto"));
  if (message.isEmpty()) return fail(QStringLiteral("MissingMessage"));
  if (!crypto->sign(message, signature)) return fail(QStringLiteral("SignFailed"));
  return true;
}

bool KAuthorizationService::signPopTokenImpl(const QString& method, const QString& uri,
                                             const QString& challengeValue, QByteArray& token, QString* error) {
  const auto fail = [&](const QString& text) {
    KLOG_WARNING(QStringLiteral("method=%1, uri=%2, errorString=%3").arg(method, uri, text));
    if (error != nullptr) *error = text;
    (void)infoc::postSignErrInfoCollect(productName(), QStringLiteral("%1|%2|%3").arg(method, uri, text));
    return false;
  };
  QString cv = challengeValue;
  if (cv.isEmpty()) {
    IAccount* account = getCurrentAccount();
    if (account == nullptr) return fail(QStringLiteral("InvalidAccount"));
    if (!account->isLoggedIn()) return fail(QStringLiteral("NotLogined"));
    cv = account->getAuthInfo().challengeValue;
  }
  if (method.isEmpty()) return fail(QStringLiteral("MissingMethod"));
  if (uri.isEmpty()) return fail(QStringLiteral("MissingUri"));
  acctsdk::ICrypto* crypto = getCryptoInstance();
  if (crypto == nullptr) return fail(QStringLiteral("InvalidCrypto"));
  const QVariantMap header{{QStringLiteral("alg"), crypto->getAlgorithmType()}, {QStringLiteral("typ"), QStringLiteral("JWT")}};
  const QVariantMap payload{{QStringLiteral("cv"), cv},
                            {QStringLiteral("htm"), method.toUpper()},
                            {QStringLiteral("htu"), uri},
                            {QStringLiteral("iat"), QDateTime::currentSecsSinceEpoch()}};
  const QByteArray signingInput =
      base64Url(network::toCompactJson(header)) + '.' + base64Url(network::toCompactJson(payload));
  QByteArray signature;
  if (!crypto->sign(signingInput, signature)) return fail(QStringLiteral("SignFailed"));
  token = signingInput + '.' + signature;
  return true;
}

bool KAuthorizationService::signPopToken(const QString& method, const QString& uri, const QString& challengeValue,
                                         QByteArray& token) {
  IAccount* account = getCurrentAccount();
  if (account != nullptr && account->isLoggedIn() && account->isNeedRefreshToken()) {
    QMetaObject::invokeMethod(
        this,
        [] {
          KAccountKernel* kernel = KAccountKernel::getInstance();
          if (kernel == nullptr) return;
          (void)kernel->controllerManager()->start(RefreshTokenControl,
                                                   {{QString::fromLatin1(k_source), QStringLiteral("signPopToken")},
                                                    {QString::fromLatin1(k_forceRefreshToken), true}});
        },
        Qt::QueuedConnection);
  }
  return signPopTokenImpl(method, uri, challengeValue, token, nullptr);
}

bool KAuthorizationService::sign(const QVariantMap& params, QVariantMap& results) {
  const QString type = params.value(QStringLiteral("type"), QStringLiteral("pop_token")).toString();
  QString error;
  QByteArray signature;
  bool ok;
  if (type == QLatin1String("pop_token")) {
    ok = signPopTokenImpl(params.value(QStringLiteral("method")).toString(),
                          params.value(QStringLiteral("uri")).toString(), QString(), signature, &error);
  } else if (type == QLatin1String("message")) {
    ok = signMessageImpl(params.value(QStringLiteral("message")).toByteArray(), signature, &error);
  } else {
    results.insert(QStringLiteral("result"), QStringLiteral("UnknownType"));
    return false;
  }
  results.insert(QStringLiteral("signature"), ok ? signature : QByteArray());
  results.insert(QStringLiteral("result"), error);
  return ok;
}

bool KAuthorizationService::attachAuthHeaders(QVariantMap& headers, const QString& method, const QUrl& url) {
  const QString path = url.path(QUrl::FullyDecoded);
  if (path.isEmpty()) return false;
  return attachPopTokenHeader(headers, method, path);
}

bool KAuthorizationService::attachPopTokenHeader(QVariantMap& headers, const QString& method, const QString& uri) {
  QByteArray token;
  const bool ok = signPopToken(method, uri, QString(), token);
  if (ok) headers.insert(QStringLiteral("X-Pop-Token"), token);
  return ok;
}

bool KAuthorizationService::attachAuthHeadersToRequest(QNetworkRequest* request, const QString& method,
                                                       const QUrl& url) {
  if (request == nullptr) return false;
  QVariantMap headers;
  const bool ok = attachAuthHeaders(headers, method, url);
  if (ok) {
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
      request->setRawHeader(it.key().toUtf8(), it.value().toByteArray());
  }
  return ok;
}

QList<QNetworkCookie> KAuthorizationService::getAuthCookies(const QUrl& url) const {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  ICookieFactory* factory = kernel ? kernel->getCookieFactory() : nullptr;
  return factory ? factory->queryCookies(url) : QList<QNetworkCookie>();
}

bool KAuthorizationService::attachAuthCookiesToRequest(QNetworkRequest* request, const QUrl& url) {
  if (request == nullptr) return false;
  QByteArray text;
  for (const QNetworkCookie& cookie : getAuthCookies(url)) {
    // A value that would end its piece, or the header, early is left out.
    if (!network::isSafeCookieValue(cookie.value()) || !network::isSafeCookieValue(cookie.name())) {
      KLOG_WARNING(QStringLiteral("cookie %1 left out: its value holds \";\" or a control character")
                       .arg(QString::fromUtf8(cookie.name())));
      continue;
    }
    text += cookie.name() + '=' + cookie.value() + ';';
  }
  return network::appendCookies(request, text);
}

bool KAuthorizationService::attachAuthCookiesAndHeadersToRequest(QNetworkRequest* request, const QString& method,
                                                                 const QUrl& url) {
  (void)attachAuthHeadersToRequest(request, method, url);
  (void)attachAuthCookiesToRequest(request, url);
  return true;
}

bool KAuthorizationService::grantAuthorizeCode(const QString& mode, const QString& codeChallenge,
                                               const QString& persistent, QPointer<QObject> receiver,
                                               const GrantAuthorizeCodeCallback& callback) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (receiver.isNull() || !callback || kernel == nullptr) return false;
  KNetworkManager* manager = kernel->getNetworkManager();
  if (manager == nullptr) return false;
  const KNetworkRequestPtr request = KNetworkRequestBuilder::buildGrantAuthorizeCodeRequest(mode, codeChallenge, persistent);
  if (!request) return false;
  const auto deliver = [receiver, callback](bool success, const QString& code) {
    if (receiver.isNull()) return;
    if (QThread::currentThread() == receiver->thread()) {
      callback(success, code);
      return;
    }
    QMetaObject::invokeMethod(
        receiver.data(),
        [receiver, callback, success, code] {
          if (!receiver.isNull()) callback(success, code);
        },
        Qt::QueuedConnection);
  };
  return manager->asyncRequest(request, receiver.data(), [deliver](int code, KNetworkReply* reply) {
    if (reply == nullptr) {
      KLOG_WARNING(QStringLiteral("code=%1, reply is nullptr").arg(code));
      deliver(false, QString());
      return;
    }
    const QVariantMap body = reply->getByteDataMap();
    const QString result = body.value(QStringLiteral("result")).toString();
    if (code != 0 || result != QLatin1String("ok")) {
      KLOG_WARNING(QStringLiteral("code=%1, result=%2").arg(code).arg(result));
      deliver(false, QString());
      return;
    }
    const QString authorizationCode =
        body.value(QStringLiteral("data")).toMap().value(QStringLiteral("authorization_code")).toString();
    deliver(!authorizationCode.isEmpty(), authorizationCode);
  });
}

bool KAuthorizationService::getUrlWithAuthorizeCode(const QString& url, const QString& base,
                                                    const CallbackFunction& callback) {
  const auto fail = [url, callback](const QString& error) {
    KLOG_WARNING(QStringLiteral("url=%1, errorString=%2").arg(url, error));
    (void)infoc::postApiMonitorInfoCollect(false, QStringLiteral("getUrlWithAuthorizeCode"), QStringLiteral("apiCall"),
                                           error);
    if (callback) callback({{QStringLiteral("result"), error}});
    return false;
  };
  if (url.isEmpty()) return fail(QStringLiteral("MissingUrl"));
  IAccount* account = getCurrentAccount();
  if (account == nullptr || !account->isLoggedIn()) return fail(QStringLiteral("NotLogined"));
  const QString persistent = account->isAutoLogin() ? QStringLiteral("persistent") : QStringLiteral("session");
  const QString userId = account->getUserId();
  if (userId.isEmpty()) return fail(QStringLiteral("userId is empty"));
  QString verifier, challenge;
  if (!generatePKCEParam(verifier, challenge) || verifier.isEmpty() || challenge.isEmpty())
    return fail(QStringLiteral("generatePKCEParam failed"));
  return grantAuthorizeCode(
      QStringLiteral("append"), challenge, persistent, this,
      [fail, url, base, userId, verifier, callback](bool success, const QString& code) {
        if (!success || code.isEmpty()) {
          (void)fail(QStringLiteral("grantAuthorizeCode failed"));
          return;
        }
        const QByteArray cb =
            QUrl::toPercentEncoding(QString::fromUtf8(QUrl(url, QUrl::TolerantMode).toEncoded(QUrl::FullyEncoded)));
        if (cb.isEmpty()) {
          (void)fail(QStringLiteral("encode cb url failed"));
          return;
        }
        const QString signIn = QStringLiteral("%1%2?code=%3&cb=%4&uid=%5&codeverifier=%6")
                                   .arg(base, QStringLiteral("/passport/checkin"), code, QString::fromLatin1(cb),
                                        userId, verifier);
        (void)infoc::postApiMonitorInfoCollect(true, QStringLiteral("getUrlWithAuthorizeCode"),
                                               QStringLiteral("apiCall"), QString());
        if (callback) callback({{QStringLiteral("result"), QStringLiteral("ok")}, {QStringLiteral("url"), signIn}});
      });
}

}  // namespace tallylite
