#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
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

// decodeAnswer reads a gateway answer; what is not JSON reads as null.
json decodeAnswer(std::string_view text) {
  auto j = base::json::Parse(text);
  return j ? std::move(*j) : json();
}

std::string unb64(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  auto d = encrypt::StdDecode(it->get<std::string>());
  return d ? *d : std::string{};
}

// The gateway writes 64-bit numbers as JSON strings.
int64_t i64(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_string()) {
    try {
      return static_cast<int64_t>(std::stoull(it->get<std::string>()));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

ResponseHeader parseHeader(const json& j) {
  ResponseHeader h;
  auto it = j.find("header");
  if (it == j.end() || !it->is_object()) return h;
  h.ClusterID = static_cast<uint64_t>(i64(*it, "cluster_id"));
  h.MemberID = static_cast<uint64_t>(i64(*it, "member_id"));
  h.Revision = i64(*it, "revision");
  h.RaftTerm = static_cast<uint64_t>(i64(*it, "raft_term"));
  return h;
}

KeyValue parseKV(const json& j) {
  KeyValue kv;
  kv.Key = unb64(j, "key");
  kv.Value = unb64(j, "value");
  kv.CreateRevision = i64(j, "create_revision");
  kv.ModRevision = i64(j, "mod_revision");
  kv.Version = i64(j, "version");
  kv.Lease = i64(j, "lease");
  return kv;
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
base::Error serverError(const json& j, int status) {
  int code = 0;
  std::string message;
  if (j.is_object()) {
    if (j.contains("code") && j["code"].is_number_integer()) code = j["code"].get<int>();
    if (j.contains("grpc_code") && j["grpc_code"].is_number_integer()) code = j["grpc_code"].get<int>();
    if (j.contains("message") && j["message"].is_string()) message = j["message"].get<std::string>();
    if (message.empty() && j.contains("error") && j["error"].is_string())
      message = j["error"].get<std::string>();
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

base::Result<std::shared_ptr<Client>> New(Config cfg) {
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
  auto ctx = base::Context::Background();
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
      auto err = serverError(decodeAnswer(*text), resp->StatusCode);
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
  auto j = decodeAnswer(*r);
  if (!j.is_object() || !j.contains("token") || !j["token"].is_string())
    return base::New("etcdclient: authenticate: no token in the answer");
  std::lock_guard g(mu_);
  token_ = j["token"].get<std::string>();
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
  auto j = decodeAnswer(*r);
  if (!j.is_object()) return std::unexpected(base::New("etcdclient: range: malformed answer"));
  GetResponse out;
  out.Header = parseHeader(j);
  out.More = flag(j, "more");
  out.Count = i64(j, "count");
  if (auto it = j.find("kvs"); it != j.end() && it->is_array())
    for (const auto& kv : *it) out.Kvs.push_back(parseKV(kv));
  return out;
}

base::Result<PutResponse> Client::Put(const base::Context& ctx, std::string_view key, std::string_view value,
                                      const OpOptions& o) {
  json req = {{"key", b64(key)}, {"value", b64(value)}};
  if (o.PrevKV) req["prev_kv"] = true;
  auto r = call(ctx, "/v3/kv/put", base::json::Marshal(req), o.Metadata);
  if (!r) return std::unexpected(r.error());
  auto j = decodeAnswer(*r);
  if (!j.is_object()) return std::unexpected(base::New("etcdclient: put: malformed answer"));
  PutResponse out;
  out.Header = parseHeader(j);
  if (auto it = j.find("prev_kv"); it != j.end() && it->is_object()) out.PrevKv = parseKV(*it);
  return out;
}

base::Result<DeleteResponse> Client::Delete(const base::Context& ctx, std::string_view key,
                                            const OpOptions& o) {
  json req = json::object();
  setRange(req, key, o);
  if (o.PrevKV) req["prev_kv"] = true;
  auto r = call(ctx, "/v3/kv/deleterange", base::json::Marshal(req), o.Metadata);
  if (!r) return std::unexpected(r.error());
  auto j = decodeAnswer(*r);
  if (!j.is_object()) return std::unexpected(base::New("etcdclient: delete: malformed answer"));
  DeleteResponse out;
  out.Header = parseHeader(j);
  out.Deleted = i64(j, "deleted");
  if (auto it = j.find("prev_kvs"); it != j.end() && it->is_array())
    for (const auto& kv : *it) out.PrevKvs.push_back(parseKV(kv));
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
      auto err = serverError(decodeAnswer(text.value_or("")), resp->StatusCode);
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
        auto j = decodeAnswer(line);
        if (!j.is_object()) return fail(base::New("etcdclient: watch: malformed message"));
        if (auto e = j.find("error"); e != j.end()) return fail(serverError(*e, 0));
        auto res = j.find("result");
        if (res == j.end() || !res->is_object()) continue;
        WatchResponse r;
        r.Header = parseHeader(*res);
        r.Created = flag(*res, "created");
        r.Canceled = flag(*res, "canceled");
        r.CompactRevision = i64(*res, "compact_revision");
        if (auto cr = res->find("cancel_reason"); cr != res->end() && cr->is_string()) r.CancelReason = *cr;
        if (auto ev = res->find("events"); ev != res->end() && ev->is_array()) {
          for (const auto& e : *ev) {
            Event event;
            if (auto t = e.find("type"); t != e.end() && ((t->is_string() && *t == "DELETE") ||
                                                          (t->is_number_integer() && t->get<int>() == 1)))
              event.Type = EventType::Delete;
            if (auto kv = e.find("kv"); kv != e.end() && kv->is_object()) event.Kv = parseKV(*kv);
            if (auto pkv = e.find("prev_kv"); pkv != e.end() && pkv->is_object())
              event.PrevKv = parseKV(*pkv);
            r.Events.push_back(std::move(event));
          }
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
