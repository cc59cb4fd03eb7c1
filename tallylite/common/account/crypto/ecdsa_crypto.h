// The account library's own ES256 key pair (ECDSA over P-256 with SHA-256), kept in an
// IStorageContainer: the public key as PEM, the private key as PEM encrypted (AES-256-CBC) with the
// caller's pass phrase. KECDSACrypto loads the stored pair, or makes and stores a new one, and then
// signs, verifies and hands out its public key as a JWK. An object belongs to the thread that ran
// its init: it signs and verifies only there.
//
// Texts: the JWK is the base64url (no padding) of {"crv":"P-256","kty":"EC","x":..,"y":..}, each
// coordinate base64url of its minimal big-endian bytes; a signature is the base64url of r and s,
// each 32 bytes, 86 characters.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include "tallylite/common/account/crypto/storage_container.h"

struct ec_key_st;

namespace acctsdk {

class ICrypto {
 public:
  virtual ~ICrypto() = default;
  virtual bool init(IStorageContainer* storage, const QByteArray& passPhrase) = 0;
  virtual bool init(const QString& text) = 0;
  virtual bool sign(const QByteArray& data, QByteArray& signature) = 0;
  virtual bool verify(const QByteArray& data, const QByteArray& signature) = 0;
  virtual bool verifyWithPublicKey(const QByteArray& publicKey, const QByteArray& data,
                                   const QByteArray& signature) = 0;
  virtual void uninit() = 0;
  virtual QByteArray getJWKPublicKey() const = 0;
  virtual QString getAlgorithmType() const = 0;
  virtual QString getErrorString() const = 0;
};

class IES256Crypto : public ICrypto {
 public:
  QString getAlgorithmType() const override { return QStringLiteral("ES256"); }
};

class KECDSACrypto : public IES256Crypto {
 public:
  KECDSACrypto();
  ~KECDSACrypto() override;
  KECDSACrypto(const KECDSACrypto&) = delete;
  KECDSACrypto& operator=(const KECDSACrypto&) = delete;

  // Once per object: loads the stored pair, else makes one and stores it (replacing a stored pair
  // that no longer reads). False for a null storage or a second init.
  bool init(IStorageContainer* storage, const QByteArray& passPhrase) override;
  // Always false.
  bool init(const QString& text) override;
  // signature: base64url of r and s; written only on success.
  bool sign(const QByteArray& data, QByteArray& signature) override;
  bool verify(const QByteArray& data, const QByteArray& signature) override;
  // publicKey: the standard Base64 of a JWK text.
  bool verifyWithPublicKey(const QByteArray& publicKey, const QByteArray& data,
                           const QByteArray& signature) override;
  void uninit() override;
  QByteArray getJWKPublicKey() const override { return m_jwk; }
  // The last failure; a later success does not clear it.
  QString getErrorString() const override { return m_errorString; }

 private:
  bool loadKeyPair(IStorageContainer* storage, const QByteArray& passPhrase);
  bool generateKeyPair(IStorageContainer* storage, const QByteArray& passPhrase);
  bool checkEnv();
  bool signInternal(const QByteArray& digest, QByteArray& raw);
  void setError(const char* text) { m_errorString = QString::fromLatin1(text); }
  // Keeps the JWK of publicText; false, with the error set, when it is no EC public key.
  bool keepJWK(const QByteArray& publicText);

  bool m_initialized = false;
  Qt::HANDLE m_threadId = nullptr;
  ec_key_st* m_ecKey = nullptr;
  QByteArray m_jwk;
  QString m_errorString;
};

namespace utility {

// A PKCE code verifier (43 to 128 lowercase hexadecimal digits, its length drawn from a sequence
// seeded by the current millisecond) and its S256 challenge (base64url of its SHA-256, 43
// characters). True when the challenge is not empty.
bool generatePKCEParam(QString& codeVerifier, QString& codeChallenge);

}  // namespace utility

namespace internal {

// The JWK text of a PEM public key (false when it does not read).
bool convertPublicKeyToJWK(const QByteArray& publicPem, QByteArray& json);

}  // namespace internal

}  // namespace acctsdk
