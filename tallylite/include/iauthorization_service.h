// IAuthorizationService proves that requests come from the holder of the account library's P-256
// key: it hands out the public key (a JWK, base64url), PKCE parameters, proof-of-possession tokens
// ("X-Pop-Token") and message signatures, attaches the signed-in account's token and cookies to
// requests and asks the account service for authorization codes. The key operations may be called
// from any thread (each thread signs with its own copy of the stored key).
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <functional>

class QNetworkRequest;

namespace tallylite {

// Answers a grant once, on the receiver's thread: (true, code) or (false, "").
using GrantAuthorizeCodeCallback = std::function<void(bool success, const QString& authorizationCode)>;

class IAuthorizationService {
 public:
  // The base64url text of the public key's JWK ({"crv","kty","x","y"}); empty without a key.
  virtual QByteArray getPublicKey() const = 0;
  // A code verifier (43 to 128 lowercase hexadecimal digits) and its S256 challenge (43 characters).
  virtual bool generatePKCEParam(QString& codeVerifier, QString& codeChallenge) = 0;
  // By params "type": "pop_token" (default; "method", "uri") or "message" ("message"): results get
  // "signature" and "result" (the error text, empty on success).
  virtual bool sign(const QVariantMap& params, QVariantMap& results) = 0;
  // A proof-of-possession token for method and uri; challengeValue empty: the account's own.
  virtual bool signPopToken(const QString& method, const QString& uri, const QString& challengeValue,
                            QByteArray& token) = 0;
  // The base64url ES256 signature (r and s, 86 characters) of message.
  virtual bool signMessage(const QByteArray& message, QByteArray& signature) = 0;
  // Asks the account service for an authorization code of the signed-in account; true when the
  // request went out, the callback then answering once.
  virtual bool grantAuthorizeCode(const QString& mode, const QString& codeChallenge, const QString& persistent,
                                  QPointer<QObject> receiver, const GrantAuthorizeCodeCallback& callback) = 0;
  // The token header and the account's cookies; always true.
  virtual bool attachAuthCookiesAndHeadersToRequest(QNetworkRequest* request, const QString& method,
                                                    const QUrl& url) = 0;
  // The "X-Pop-Token" header for url's path.
  virtual bool attachAuthHeadersToRequest(QNetworkRequest* request, const QString& method, const QUrl& url) = 0;
  // The account's cookies for url, added to the "Cookie" header.
  virtual bool attachAuthCookiesToRequest(QNetworkRequest* request, const QUrl& url) = 0;

 protected:
  ~IAuthorizationService() = default;
};

}  // namespace tallylite
