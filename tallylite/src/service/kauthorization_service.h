// KAuthorizationService proves possession of the account library's ES256 key pair to the account
// service: it hands out the public key, PKCE parameters, proof-of-possession tokens and message
// signatures, attaches the signed-in account's token and cookies to requests, and obtains
// authorization codes and the sign-in URLs made from them. Each thread signs with its own key-pair
// object, loaded (or made) from the service's one key store (over the account folder of the
// service's first use) on the thread's first use; the first uses of all threads and of the suite's
// processes are one at a time, so all share one pair.
#pragma once

#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <cstdint>
#include <memory>

#include "tallylite/include/callback_function.h"
#include "tallylite/include/iauthorization_service.h"

namespace acctsdk {
class ICrypto;
}

namespace tallylite {

class GateBaseManager;
class KKeyStorageContainer;

class KAuthorizationService : public QObject, public IAuthorizationService {
  Q_OBJECT

 public:
  // gateBase: the device library's manager its key store encodes with; null: the process's own.
  explicit KAuthorizationService(QObject* parent, GateBaseManager* gateBase = nullptr);
  ~KAuthorizationService() override;

  QByteArray getPublicKey() const override;
  bool generatePKCEParam(QString& codeVerifier, QString& codeChallenge) override;
  bool sign(const QVariantMap& params, QVariantMap& results) override;
  bool signPopToken(const QString& method, const QString& uri, const QString& challengeValue,
                    QByteArray& token) override;
  bool signMessage(const QByteArray& message, QByteArray& signature) override;
  bool grantAuthorizeCode(const QString& mode, const QString& codeChallenge, const QString& persistent,
                          QPointer<QObject> receiver, const GrantAuthorizeCodeCallback& callback) override;
  bool attachAuthCookiesAndHeadersToRequest(QNetworkRequest* request, const QString& method,
                                            const QUrl& url) override;
  bool attachAuthHeadersToRequest(QNetworkRequest* request, const QString& method, const QUrl& url) override;
  bool attachAuthCookiesToRequest(QNetworkRequest* request, const QUrl& url) override;

  // The calling thread's key-pair object; null when its one attempt to load or make it failed.
  acctsdk::ICrypto* getCryptoInstance() const;
  KKeyStorageContainer& getKeyStroage() const;

  bool signMessageImpl(const QByteArray& message, QByteArray& signature, QString* error);
  bool signPopTokenImpl(const QString& method, const QString& uri, const QString& challengeValue,
                        QByteArray& token, QString* error);
  bool attachAuthHeaders(QVariantMap& headers, const QString& method, const QUrl& url);
  bool attachPopTokenHeader(QVariantMap& headers, const QString& method, const QString& uri);
  QList<QNetworkCookie> getAuthCookies(const QUrl& url) const;
  // A sign-in URL on base ("<base>/passport/checkin?code=..&cb=..&uid=..&codeverifier=..") that opens
  // url for the signed-in account. False, the callback answered {"result": error}, when it could not
  // start; else the callback answers {"result":"ok","url":..} or {"result": error} later.
  bool getUrlWithAuthorizeCode(const QString& url, const QString& base, const CallbackFunction& callback);

 private:
  GateBaseManager* const m_gateBase;
  // Tells this service's key-pair objects from those a thread made for an earlier one: a thread's
  // object is its own (it ends with the thread, so a signature under way outlives an uninit).
  const std::uint64_t m_generation;
  mutable QMutex m_keyMutex;  // guards m_keyStorage
  mutable std::unique_ptr<KKeyStorageContainer> m_keyStorage;
};

namespace internal {

// The pass phrase of the stored private key, built from the build's table.
QByteArray keyPairPassPhrase();

}  // namespace internal

}  // namespace tallylite
