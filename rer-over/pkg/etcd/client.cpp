#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/etcd/etcd.h"

namespace rer_over::pkg::etcd {

using json = nlohmann::json;

const base::Error ErrCompacted = base::New("etcdserver: mvcc: required revision has been compacted");
const base::Error ErrClientClosed = base::New("etcdclient: client is closed");

namespace {

constexpr int kUnauthenticated = 16;
constexpr std::string_view kAuthPath = "/v3/auth/authenticate";

std::string b64(std::string_view s) { return encrypt::StdEncode(s); }

// The gateway's answers, read leniently: a member of another kind reads as empty.

// gwInt is a 64-bit number, which the gateway writes as a JSON string (a number is read too).
struct gwInt {
  int64_t Value = 0;
  base::Error UnmarshalJSON(std::string_view raw) {
    raw = base::TrimSpace(raw);
    if (auto n = base::ParseInt(raw, 64)) {
      Value = *n;
    } else if (auto u = base::ParseUint(raw, 64)) {
      Value = static_cast<int64_t>(*u);
    } else if (base::json::KindName(raw) == "string") {
      const std::string text = base::json::Unquote(raw).value_or("");
      Value = static_cast<int64_t>(base::ParseUint(text, 64).value_or(0));
    }
    return {};
  }
  std::string MarshalJSON() const { return std::to_string(Value); }
};

// gwBytes is a byte string, which the gateway writes base64-encoded.
struct gwBytes {
  std::string Value;
  base::Error UnmarshalJSON(std::string_view raw) {
    raw = base::TrimSpace(raw);
    if (base::json::KindName(raw) != "string") return {};
    Value = encrypt::StdDecode(base::json::Unquote(raw).value_or("")).value_or("");
    return {};
  }
  std::string MarshalJSON() const { return base::json::Quote(encrypt::StdEncode(Value)); }
};

// gwEventType is an event's type: "DELETE" (or 1) is a deletion, anything else a put.
struct gwEventType {
  bool Delete = false;
  base::Error UnmarshalJSON(std::string_view raw) {
    raw = base::TrimSpace(raw);
    Delete = raw == "1" || base::json::Unquote(raw).value_or("") == "DELETE";
    return {};
  }
  std::string MarshalJSON() const { return Delete ? "\"DELETE\"" : "\"PUT\""; }
};

struct gwHeader {
  gwInt ClusterID, MemberID, Revision, RaftTerm;
  static constexpr std::string_view kRecordName = "gwHeader";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cluster_id", s.ClusterID);
    v("member_id", s.MemberID);
    v("revision", s.Revision);
    v("raft_term", s.RaftTerm);
  }
};

struct gwKV {
  gwBytes Key, Value;
  gwInt CreateRevision, ModRevision, Version, Lease;
  static constexpr std::string_view kRecordName = "gwKV";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("value", s.Value);
    v("create_revision", s.CreateRevision);
    v("mod_revision", s.ModRevision);
    v("version", s.Version);
    v("lease", s.Lease);
  }
};

// gwAnswer holds every member an answer of the gateway may carry.
struct gwAnswer {
  gwHeader Header;
  bool More = false;
  gwInt Count, Deleted;
  std::vector<gwKV> Kvs, PrevKvs;
  std::optional<gwKV> PrevKv;
  std::optional<std::string> Token;
  static constexpr std::string_view kRecordName = "gwAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("header", s.Header);
    v("more", s.More);
    v("count", s.Count);
    v("deleted", s.Deleted);
    v("kvs", s.Kvs);
    v("prev_kvs", s.PrevKvs);
    v("prev_kv", s.PrevKv);
    v("token", s.Token);
  }
};

struct gwEvent {
  gwEventType Type;
  std::optional<gwKV> Kv, PrevKv;
  static constexpr std::string_view kRecordName = "gwEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("kv", s.Kv);
    v("prev_kv", s.PrevKv);
  }
};

struct gwWatchResult {
  gwHeader Header;
  bool Created = false, Canceled = false;
  gwInt CompactRevision;
  std::string CancelReason;
  std::vector<gwEvent> Events;
  static constexpr std::string_view kRecordName = "gwWatchResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("header", s.Header);
    v("created", s.Created);
    v("canceled", s.Canceled);
    v("compact_revision", s.CompactRevision);
    v("cancel_reason", s.CancelReason);
    v("events", s.Events);
  }
};

struct gwWatchMessage {
  std::string Error;  // raw; empty when absent
  std::optional<gwWatchResult> Result;
  static constexpr std::string_view kRecordName = "gwWatchMessage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error, base::record::Raw);
    v("result", s.Result);
  }
};

struct gwError {
  int Code = 0;
  int GRPCCode = 0;
  std::string Message;
  std::string Error;
  static constexpr std::string_view kRecordName = "gwError";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("grpc_code", s.GRPCCode);
    v("message", s.Message);
    v("error", s.Error);
  }
};

// decodeAnswer reads a gateway answer; none for text that is no JSON object.
template <class T>
std::optional<T> decodeAnswer(std::string_view text, std::vector<base::Error>* mismatches = nullptr) {
  if (base::json::Valid(text) || base::json::KindName(text) != "object") return std::nullopt;
  T out;
  // Lenient: a member of another kind reads as empty.
  (void)base::record::Unmarshal(text, out, {.Mismatches = mismatches});
  return out;
}

ResponseHeader headerOf(const gwHeader& h) {
  return ResponseHeader{.ClusterID = static_cast<uint64_t>(h.ClusterID.Value),
                        .MemberID = static_cast<uint64_t>(h.MemberID.Value),
                        .Revision = h.Revision.Value,
                        .RaftTerm = static_cast<uint64_t>(h.RaftTerm.Value)};
}

KeyValue kvOf(const gwKV& kv) {
  KeyValue out;
  out.Key = kv.Key.Value;
  out.Value = kv.Value.Value;
  out.CreateRevision = kv.CreateRevision.Value;
  out.ModRevision = kv.ModRevision.Value;
  out.Version = kv.Version.Value;
  out.Lease = kv.Lease.Value;
  return out;
}

// setRange writes key and range_end for a single key, a prefix or an explicit range.
void setRange(json& req, std::string_view key, const OpOptions& o) {
  std::string k(key);
  std::string end = o.RangeEnd;
  if (o.Prefix) {
    if (k.empty()) k = std::string(1, '\0');
    end = GetPrefixRangeEnd(key);
  }
  req["key"] = b64(k);
  if (!end.empty()) req["range_end"] = b64(end);
}

// serverError reads the gateway's error body: {"error": "...", "code": N, "message": "..."} for a
// unary call, {"grpc_code": N, "message": "..."} inside a stream.
base::Error serverError(std::string_view body, int status) {
  int code = 0;
  std::string message;
  if (auto e = decodeAnswer<gwError>(body)) {
    code = e->Code;
    if (e->GRPCCode != 0) code = e->GRPCCode;
    message = e->Message;
    if (message.empty()) message = e->Error;
  }
  if (message.empty()) message = base::Sprintf("etcdclient: unexpected HTTP status %d", status);
  return base::Error(std::make_shared<ServerError>(code, message));
}

bool isUnauthenticated(const base::Error& err) {
  const auto* se = base::As<ServerError>(err);
  return se && se->Code == kUnauthenticated;
}

base::Error readable(const std::string& path) {
  std::ifstream f(path);
  if (!f) return base::PathErr("open", path, errno ? errno : ENOENT);
  return {};
}

}  // namespace

std::string GetPrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  for (size_t i = end.size(); i-- > 0;) {
    auto c = static_cast<unsigned char>(end[i]);
    if (c < 0xff) {
      end[i] = static_cast<char>(c + 1);
      end.resize(i + 1);
      return end;
    }
  }
  // Every byte is 0xff (or the prefix is empty): the range runs to the end of the key space.
  return std::string(1, '\0');
}

struct Client::WatchTask {
  base::CancelFunc cancel;
  std::atomic<bool> done{false};
  std::jthread thread;
};

base::Result<std::shared_ptr<Client>> New(const base::Context& ctx, Config cfg) {
  std::shared_ptr<Client> c(new Client());
  bool tls = !cfg.CertFile.empty() || !cfg.KeyFile.empty() || !cfg.TrustedCAFile.empty();
  for (const auto& raw : cfg.Endpoints) {
    auto ep = std::string(base::TrimSpace(raw));
    if (ep.empty()) continue;
    if (ep.find("://") == std::string::npos) ep = (tls ? "https://" : "http://") + ep;
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
    c->endpoints_.push_back(std::move(ep));
  }
  if (c->endpoints_.empty()) return std::unexpected(base::New("etcdclient: no available endpoints"));
  if (tls) {
    for (const auto* f : {&cfg.CertFile, &cfg.KeyFile, &cfg.TrustedCAFile}) {
      if (f->empty()) continue;
      if (auto err = readable(*f)) return std::unexpected(err);
    }
    if (!cfg.HTTPClient)
      cfg.HTTPClient = httpclient::NewClient({.TLSClientCertFile = cfg.CertFile,
                                              .TLSClientKeyFile = cfg.KeyFile,
                                              .TLSCAFile = cfg.TrustedCAFile});
  }
  c->http_ = cfg.HTTPClient ? cfg.HTTPClient : httpclient::NewClient();
  c->cfg_ = std::move(cfg);
  if (!c->cfg_.Username.empty()) {
    if (auto err = c->authenticate(ctx)) return std::unexpected(err);
  } else if (c->cfg_.DialBlock) {
    auto st = c->call(ctx, "/v3/maintenance/status", "{}");
    if (!st) return std::unexpected(st.error());
  }
  return c;
}

Client::~Client() { (void)Close(); }

std::string Client::token() const {
  std::lock_guard g(mu_);
  return token_;
}

base::Result<std::string> Client::callOnce(const base::Context& ctx, std::string_view path,
                                           const std::string& body,
                                           const std::vector<std::pair<std::string, std::string>>& metadata,
                                           bool* unauthenticated) {
  size_t start;
  {
    std::lock_guard g(mu_);
    if (closed_) return std::unexpected(ErrClientClosed);
    start = preferred_;
  }
  std::string tok = path == kAuthPath ? std::string() : token();
  base::Error last;
  for (size_t n = 0; n < endpoints_.size(); ++n) {
    size_t i = (start + n) % endpoints_.size();
    base::Context cctx = ctx;
    base::CancelFunc cancel = [] {};
    if (!ctx.Deadline() && cfg_.DialTimeout.count() > 0)
      std::tie(cctx, cancel) = base::WithTimeout(ctx, cfg_.DialTimeout);
    auto req = httpclient::NewRequest(cctx, "POST", endpoints_[i] + std::string(path), body);
    if (!req) {
      cancel();
      return std::unexpected(req.error());
    }
    req->Headers.Set("Content-Type", "application/json");
    if (!tok.empty()) req->Headers.Set("Authorization", tok);
    for (const auto& [k, v] : metadata) req->Headers.Add(k, v);
    auto resp = http_->Do(std::move(*req));
    if (!resp) {
      cancel();
      if (auto err = ctx.Err()) return std::unexpected(err);
      last = resp.error();
      continue;  // this endpoint is not answering: try the next one
    }
    auto text = base::ReadAll(*resp->Body);
    cancel();
    if (!text) return std::unexpected(text.error());
    {
      std::lock_guard g(mu_);
      preferred_ = i;
    }
    if (resp->StatusCode != 200) {
      auto err = serverError(*text, resp->StatusCode);
      if (unauthenticated) *unauthenticated = isUnauthenticated(err);
      return std::unexpected(err);
    }
    return std::move(*text);
  }
  return std::unexpected(last ? last : base::New("etcdclient: no available endpoints"));
}

base::Result<std::string> Client::call(const base::Context& ctx, std::string_view path, std::string body,
                                       const std::vector<std::pair<std::string, std::string>>& metadata) {
  bool unauth = false;
  auto r = callOnce(ctx, path, body, metadata, &unauth);
  // A token expires on the server's schedule: get a new one once and repeat the call.
  if (!r && unauth && !cfg_.Username.empty()) {
    if (auto err = authenticate(ctx)) return std::unexpected(err);
    r = callOnce(ctx, path, body, metadata, nullptr);
  }
  return r;
}

base::Error Client::authenticate(const base::Context& ctx) {
  json req = {{"name", cfg_.Username}, {"password", cfg_.Password}};
  auto r = callOnce(ctx, kAuthPath, base::json::Marshal(req), {}, nullptr);
  if (!r) return r.error();
  std::vector<base::Error> mismatches;
  gwAnswer answer;
  const bool object = !base::json::Valid(*r) && base::json::KindName(*r) == "object";
  if (object) (void)base::record::Unmarshal(*r, answer, {.Mismatches = &mismatches});  // checked below
  const bool tokenText = std::none_of(mismatches.begin(), mismatches.end(), [](const base::Error& e) {
    const auto* m = base::As<base::record::TypeMismatch>(e);
    return m && m->Path() == "token";
  });
  if (!object || !answer.Token || !tokenText) return base::New("etcdclient: authenticate: no token in the answer");
  std::lock_guard g(mu_);
  token_ = *answer.Token;
  return {};
}

base::Result<GetResponse> Client::Get(const base::Context& ctx, std::string_view key, const OpOptions& o) {
  json req = json::object();
  setRange(req, key, o);
  if (o.Revision > 0) req["revision"] = std::to_string(o.Revision);
  if (o.Limit > 0) req["limit"] = std::to_string(o.Limit);
  if (o.KeysOnly) req["keys_only"] = true;
  if (o.CountOnly) req["count_only"] = true;
  auto r = call(ctx, "/v3/kv/range", base::json::Marshal(req), o.Metadata);
  if (!r) return std::unexpected(r.error());
  auto answer = decodeAnswer<gwAnswer>(*r);
  if (!answer) return std::unexpected(base::New("etcdclient: range: malformed answer"));
  GetResponse out;
  out.Header = headerOf(answer->Header);
  out.More = answer->More;
  out.Count = answer->Count.Value;
  for (const auto& kv : answer->Kvs) out.Kvs.push_back(kvOf(kv));
  return out;
}

base::Result<PutResponse> Client::Put(const base::Context& ctx, std::string_view key, std::string_view value,
                                      const OpOptions& o) {
  json req = {{"key", b64(key)}, {"value", b64(value)}};
  if (o.PrevKV) req["prev_kv"] = true;
  auto r = call(ctx, "/v3/kv/put", base::json::Marshal(req), o.Metadata);
  if (!r) return std::unexpected(r.error());
  auto answer = decodeAnswer<gwAnswer>(*r);
  if (!answer) return std::unexpected(base::New("etcdclient: put: malformed answer"));
  PutResponse out;
  out.Header = headerOf(answer->Header);
  if (answer->PrevKv) out.PrevKv = kvOf(*answer->PrevKv);
  return out;
}

base::Result<DeleteResponse> Client::Delete(const base::Context& ctx, std::string_view key,
                                            const OpOptions& o) {
  json req = json::object();
  setRange(req, key, o);
  if (o.PrevKV) req["prev_kv"] = true;
  auto r = call(ctx, "/v3/kv/deleterange", base::json::Marshal(req), o.Metadata);
  if (!r) return std::unexpected(r.error());
  auto answer = decodeAnswer<gwAnswer>(*r);
  if (!answer) return std::unexpected(base::New("etcdclient: delete: malformed answer"));
  DeleteResponse out;
  out.Header = headerOf(answer->Header);
  out.Deleted = answer->Deleted.Value;
  for (const auto& kv : answer->PrevKvs) out.PrevKvs.push_back(kvOf(kv));
  return out;
}

WatchChan Client::Watch(const base::Context& ctx, std::string_view key, const OpOptions& o) {
  WatchChan out(64);
  json create = json::object();
  setRange(create, key, o);
  if (o.Revision > 0) create["start_revision"] = std::to_string(o.Revision);
  if (o.PrevKV) create["prev_kv"] = true;
  json body = {{"create_request", create}};

  std::vector<std::shared_ptr<WatchTask>> finished;
  {
    std::lock_guard g(mu_);
    if (closed_) {
      WatchResponse r;
      r.Canceled = true;
      r.Failure = ErrClientClosed;
      out.TrySend(std::move(r));
      out.Close();
      return out;
    }
    // Watches end and are opened again over a long life: drop the ended ones here.
    std::erase_if(watches_, [&](const std::shared_ptr<WatchTask>& t) {
      if (!t->done.load()) return false;
      finished.push_back(t);
      return true;
    });
    auto task = std::make_shared<WatchTask>();
    auto [wctx, cancel] = base::WithCancel(ctx);
    task->cancel = cancel;
    task->thread = std::jthread(
        [this, task, wctx, body = base::json::Marshal(body), md = o.Metadata, notify = o.CreatedNotify, out]() mutable {
          runWatch(wctx, std::move(body), std::move(md), notify, out);
          out.Close();
          task->done.store(true);
        });
    watches_.push_back(std::move(task));
  }
  for (auto& t : finished)
    if (t->thread.joinable()) t->thread.join();
  return out;
}

void Client::runWatch(const base::Context& ctx, std::string body,
                      std::vector<std::pair<std::string, std::string>> metadata, bool createdNotify,
                      WatchChan out) {
  auto fail = [&](base::Error err) {
    if (ctx.Err()) return;  // the watcher's own end is not a failure
    WatchResponse r;
    r.Canceled = true;
    r.Failure = std::move(err);
    (void)out.Send(ctx, std::move(r));
  };
  size_t start;
  {
    std::lock_guard g(mu_);
    start = preferred_;
  }
  bool reauthed = false;
  base::Error last;
  for (size_t n = 0; n < endpoints_.size(); ++n) {
    size_t i = (start + n) % endpoints_.size();
    auto req = httpclient::NewRequest(ctx, "POST", endpoints_[i] + "/v3/watch", body);
    if (!req) return fail(req.error());
    req->Headers.Set("Content-Type", "application/json");
    if (auto tok = token(); !tok.empty()) req->Headers.Set("Authorization", tok);
    for (const auto& [k, v] : metadata) req->Headers.Add(k, v);
    auto resp = http_->Do(std::move(*req));
    if (!resp) {
      if (ctx.Err()) return;
      last = resp.error();
      continue;
    }
    if (resp->StatusCode != 200) {
      auto text = base::ReadAll(*resp->Body, 1 << 20);
      auto err = serverError(text.value_or(""), resp->StatusCode);
      if (isUnauthenticated(err) && !cfg_.Username.empty() && !reauthed) {
        reauthed = true;
        if (auto aerr = authenticate(ctx)) return fail(aerr);
        --n;  // the same endpoint again, with the new token
        continue;
      }
      return fail(err);
    }
    // The gateway streams one JSON object per line: {"result": {...}} or {"error": {...}}.
    std::string buf;
    char chunk[16384];
    for (;;) {
      auto got = resp->Body->Read(chunk);
      if (!got) {
        if (base::Is(got.error(), base::ErrEOF)) return fail(base::New("etcdclient: watch stream ended"));
        return fail(got.error());
      }
      buf.append(chunk, *got);
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (base::TrimSpace(line).empty()) continue;
        std::vector<base::Error> mismatches;
        auto message = decodeAnswer<gwWatchMessage>(line, &mismatches);
        if (!message) return fail(base::New("etcdclient: watch: malformed message"));
        if (!message->Error.empty()) return fail(serverError(message->Error, 0));
        const bool resultObject = std::none_of(mismatches.begin(), mismatches.end(), [](const base::Error& e) {
          const auto* m = base::As<base::record::TypeMismatch>(e);
          return m && m->Path() == "result";
        });
        if (!message->Result || !resultObject) continue;
        const gwWatchResult& res = *message->Result;
        WatchResponse r;
        r.Header = headerOf(res.Header);
        r.Created = res.Created;
        r.Canceled = res.Canceled;
        r.CompactRevision = res.CompactRevision.Value;
        r.CancelReason = res.CancelReason;
        for (const auto& e : res.Events) {
          Event event;
          if (e.Type.Delete) event.Type = EventType::Delete;
          if (e.Kv) event.Kv = kvOf(*e.Kv);
          if (e.PrevKv) event.PrevKv = kvOf(*e.PrevKv);
          r.Events.push_back(std::move(event));
        }
        if (r.Canceled) {
          r.Failure = r.CompactRevision != 0
                          ? ErrCompacted
                          : base::New(r.CancelReason.empty() ? "etcdclient: watch canceled by the server"
                                                             : r.CancelReason);
          if (!ctx.Err()) (void)out.Send(ctx, std::move(r));
          return;
        }
        if (r.Created && !createdNotify && r.Events.empty()) continue;
        if (auto err = out.Send(ctx, std::move(r))) return;
      }
    }
  }
  fail(last ? last : base::New("etcdclient: no available endpoints"));
}

base::Error Client::Close() {
  std::vector<std::shared_ptr<WatchTask>> tasks;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    tasks.swap(watches_);
  }
  for (auto& t : tasks) t->cancel();
  for (auto& t : tasks)
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
  return {};
}

}  // namespace rer_over::pkg::etcd
