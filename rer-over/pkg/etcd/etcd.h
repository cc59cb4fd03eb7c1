// An etcd v3 client that speaks the cluster's JSON gateway (/v3/kv/..., /v3/watch, /v3/auth/...)
// through the one HTTP client package. Keys and values are raw bytes in std::string; the wire form
// (base64 in JSON, 64-bit numbers as JSON strings) stays inside the package.
//
//   auto cli = etcd::New(ctx, {.Endpoints = {"http://127.0.0.1:2379"}});
//   auto got = (*cli)->Get(ctx, "/config/", {.Prefix = true});
//   auto ch = (*cli)->Watch(ctx, "/config/", {.Prefix = true, .Revision = got->Header.Revision + 1});
//   while (auto resp = ch.Recv(ctx)) { ... }   // the channel closes when the watch ends
//
// Namespace views (NewKVNamespace, NewWatcherNamespace) prepend a namespace to every key sent and
// strip it from every key received.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace rer_over::pkg::etcd {

struct Config {
  // Endpoints are tried in turn until one answers; "host:port" means http:// (https:// with TLS).
  std::vector<std::string> Endpoints;
  // Username and Password, when set, are exchanged for a token that every request carries.
  std::string Username;
  std::string Password;
  // TLS files (PEM): the client certificate and key, and the CA bundle that verifies the servers.
  std::string CertFile;
  std::string KeyFile;
  std::string TrustedCAFile;
  // DialTimeout bounds each attempt of a unary call whose context has no deadline, and the
  // blocking dial; 0: none.
  base::Duration DialTimeout = std::chrono::seconds(5);
  // DialBlock makes New wait until an endpoint answers (or DialTimeout passes).
  bool DialBlock = false;
  // HTTPClient sends the requests; when null, a client of the HTTP package (with the TLS files above
  // when any is set).
  httpclient::HTTPClientPtr HTTPClient;
};

struct ResponseHeader {
  uint64_t ClusterID = 0;
  uint64_t MemberID = 0;
  int64_t Revision = 0;
  uint64_t RaftTerm = 0;
};

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
  int64_t Lease = 0;
};

struct GetResponse {
  ResponseHeader Header;
  std::vector<KeyValue> Kvs;
  bool More = false;
  int64_t Count = 0;
};

struct PutResponse {
  ResponseHeader Header;
  std::optional<KeyValue> PrevKv;
};

struct DeleteResponse {
  ResponseHeader Header;
  int64_t Deleted = 0;
  std::vector<KeyValue> PrevKvs;
};

enum class EventType { Put, Delete };

struct Event {
  EventType Type = EventType::Put;
  KeyValue Kv;  // for a delete: the key and the revision of the delete, no value
  std::optional<KeyValue> PrevKv;
};

struct WatchResponse {
  ResponseHeader Header;
  std::vector<Event> Events;
  int64_t CompactRevision = 0;
  bool Created = false;
  bool Canceled = false;
  std::string CancelReason;
  // Failure is set on the last response of a watch that ended for a reason other than its context
  // (server cancel, compaction, lost stream); the channel closes after it.
  base::Error Failure;
  base::Error Err() const { return Failure; }
};

using WatchChan = base::Chan<WatchResponse>;

// Operation options, as the cluster's own client offers them: {.Prefix = true, .Revision = rev}.
struct OpOptions {
  // Prefix covers every key that starts with the key (all keys for the empty key); it wins over
  // RangeEnd.
  bool Prefix = false;
  // RangeEnd ends the range [key, RangeEnd); "\0" means every key from key on.
  std::string RangeEnd;
  int64_t Revision = 0;  // Get: read at this revision; Watch: start from it (0: from now)
  int64_t Limit = 0;
  bool CreatedNotify = false;
  bool PrevKV = false;
  bool KeysOnly = false;
  bool CountOnly = false;
  // Metadata pairs go with the request as headers.
  std::vector<std::pair<std::string, std::string>> Metadata;
};

// GetPrefixRangeEnd is the end of the range of keys that start with prefix ("\0" for all keys).
std::string GetPrefixRangeEnd(std::string_view prefix);

// ServerError is an error answered by the cluster; Text is its message ("etcdserver: ...").
class ServerError : public base::ErrorValue {
 public:
  ServerError(int code, std::string message) : Code(code), Message(std::move(message)) {}
  std::string Text() const override { return Message; }
  std::string TypeName() const override { return "etcd::ServerError"; }
  int Code;  // gRPC status code (16: unauthenticated)
  std::string Message;
};

// ErrCompacted is the failure of a watch whose start revision was compacted away.
extern const base::Error ErrCompacted;
// ErrClientClosed is what operations of a closed client return.
extern const base::Error ErrClientClosed;

class KV {
 public:
  virtual ~KV() = default;
  virtual base::Result<GetResponse> Get(const base::Context& ctx, std::string_view key,
                                        const OpOptions& opts = {}) = 0;
  virtual base::Result<PutResponse> Put(const base::Context& ctx, std::string_view key,
                                        std::string_view value, const OpOptions& opts = {}) = 0;
  virtual base::Result<DeleteResponse> Delete(const base::Context& ctx, std::string_view key,
                                              const OpOptions& opts = {}) = 0;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watch streams the changes of key (or its range) until ctx ends, the watcher is closed or the
  // server ends the watch; the channel is closed then. It never blocks on the network itself.
  virtual WatchChan Watch(const base::Context& ctx, std::string_view key, const OpOptions& opts = {}) = 0;
  // Close ends every watch of this watcher.
  virtual base::Error Close() = 0;
};

class Client final : public KV, public Watcher {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<GetResponse> Get(const base::Context& ctx, std::string_view key,
                                const OpOptions& opts = {}) override;
  base::Result<PutResponse> Put(const base::Context& ctx, std::string_view key, std::string_view value,
                                const OpOptions& opts = {}) override;
  base::Result<DeleteResponse> Delete(const base::Context& ctx, std::string_view key,
                                      const OpOptions& opts = {}) override;
  WatchChan Watch(const base::Context& ctx, std::string_view key, const OpOptions& opts = {}) override;
  // Close ends the watches (joining their tasks) and refuses later calls with ErrClientClosed.
  // Idempotent.
  base::Error Close() override;

  // Endpoints are the endpoint URLs in the order they are tried.
  const std::vector<std::string>& Endpoints() const { return endpoints_; }

 private:
  friend base::Result<std::shared_ptr<Client>> New(const base::Context& ctx, Config cfg);
  struct WatchTask;
  Client() = default;

  base::Result<std::string> call(const base::Context& ctx, std::string_view path, std::string body,
                                 const std::vector<std::pair<std::string, std::string>>& metadata = {});
  base::Result<std::string> callOnce(const base::Context& ctx, std::string_view path, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& metadata,
                                     bool* unauthenticated);
  base::Error authenticate(const base::Context& ctx);
  std::string token() const;
  void runWatch(const base::Context& ctx, std::string body,
                std::vector<std::pair<std::string, std::string>> metadata, bool createdNotify, WatchChan out);

  Config cfg_;
  std::vector<std::string> endpoints_;
  httpclient::HTTPClientPtr http_;
  mutable std::mutex mu_;
  size_t preferred_ = 0;  // the endpoint that answered last
  std::string token_;
  bool closed_ = false;
  std::vector<std::shared_ptr<WatchTask>> watches_;
};

// New checks the configuration and, with a user name, authenticates against the first endpoint
// that answers; with DialBlock it also waits until an endpoint answers. Nothing else is sent
// before the first operation; ctx bounds those first calls.
base::Result<std::shared_ptr<Client>> New(const base::Context& ctx, Config cfg);

// Namespace views. Closing a watcher view closes the watcher it wraps.
std::shared_ptr<KV> NewKVNamespace(std::shared_ptr<KV> kv, std::string ns);
std::shared_ptr<Watcher> NewWatcherNamespace(std::shared_ptr<Watcher> w, std::string ns);

}  // namespace rer_over::pkg::etcd
