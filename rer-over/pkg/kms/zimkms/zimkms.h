// The two clients behind the "zim" kinds of key management: KMSClient fetches work keys from the
// application engine's key service over HTTP (bearer token signed with the application key), and
// LocalClient unseals business keys locally with a root key derived from two files.
//
// Neither logs key material: sealed key data in replies is masked before any log line is written.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace rer_over::pkg::kms::zimkms {

// errInvalidKeyID: "invalid keyID".
extern const base::Error errInvalidKeyID;

// The local root-key derivation puts a fixed 15-character text first: KMS_LOCAL_FIXED_TEXT when
// set, otherwise the build's QUILLO_KMS_LOCAL_FIXED_TEXT.
inline constexpr const char* EnvLocalFixedText = "KMS_LOCAL_FIXED_TEXT";
std::string LocalFixedText();

struct KMSConfig {
  std::string AppID;
  std::string AppKey;
  std::string Host;
  // Validate names the first empty field: "zim kms config invalid: no %s".
  base::Error Validate() const;
};

struct Key {
  std::string KeyID;
  std::string Key;  // the work key's bytes
  std::string Desc;
};

// token is the bearer token of one request: HS256 over {"typ":"JWT","alg":"HS256","app_id":...}
// and the empty claim set {}, signed with the application key.
std::string token(std::string_view appID, std::string_view appKey);

// maskHosts replaces every scheme-and-host part of a text ("http://host:port") by "http://****".
std::string maskHosts(std::string_view text);

class KMSClient {
 public:
  static constexpr auto RequestTimeout = std::chrono::seconds(10);

  // Options replace the client's collaborators in tests; defaults serve production.
  struct Options {
    httpclient::HTTPClientPtr httpClient;  // default: a client with a 10-second request limit
    const base::Clock* clock = nullptr;    // default: the real clock
  };

  KMSClient(KMSConfig cfg, Options opts);

  base::Result<zimkms::Key> GetKey(const base::Context& ctx, const std::string& keyID);
  base::Result<std::string> Encrypt(const base::Context& ctx, const std::string& keyID,
                                    std::string_view data);
  base::Result<std::string> Decrypt(const base::Context& ctx, const std::string& keyID,
                                    std::string_view data);
  // CreateKey asks the service for a new work key and returns its id.
  base::Result<std::string> CreateKey(const base::Context& ctx, const std::string& desc);

  const std::string& Host() const { return host_; }

 private:
  struct reply;
  base::Error jsonCall(const base::Context& ctx, const std::string& method, const std::string& path,
                       std::string body, reply& out);

  httpclient::HTTPClientPtr httpClient_;
  const base::Clock* clock_;
  std::string appID_;
  std::string appKey_;
  std::string host_;
  std::mutex cacheMu_;
  std::unordered_map<std::string, zimkms::Key> cache_;
};

// NewKMSClient validates the configuration; a host without a scheme gets "http://" in front.
base::Result<std::shared_ptr<KMSClient>> NewKMSClient(const std::string& appID, const std::string& appKey,
                                                      const std::string& host, KMSClient::Options opts = {});

class LocalClient {
 public:
  LocalClient(std::string configPath, std::string secretPath, std::string rootKey)
      : configPath_(std::move(configPath)), secretPath_(std::move(secretPath)), rootKey_(std::move(rootKey)) {
    cache_.reserve(16);
  }

  // Encrypt and Decrypt are AES-GCM under the business key the key id seals.
  base::Result<std::string> Encrypt(const std::string& keyID, std::string_view data);
  base::Result<std::string> Decrypt(const std::string& keyID, std::string_view data);
  // getBusinessKey opens the key id (the business key sealed with the root key, standard base64).
  base::Result<std::string> getBusinessKey(const std::string& keyID);

 private:
  std::string configPath_;
  std::string secretPath_;
  std::string rootKey_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> cache_;
};

// makeKey is the local root key text: lower-case hex MD5 of fixed text, configuration and secret.
std::string makeKey(std::string_view fixedText, std::string_view config, std::string_view secret);
// makeRootKey reads and trims both files and derives the root key (32 bytes: the hex text).
base::Result<std::string> makeRootKey(const std::string& configPath, const std::string& secretPath);
base::Result<std::shared_ptr<LocalClient>> NewLocalClient(const std::string& configPath,
                                                          const std::string& secretPath);

}  // namespace rer_over::pkg::kms::zimkms
