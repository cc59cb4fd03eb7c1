// Server-to-client requests: ids, the table of pending requests, the delivery records the host's
// dispatcher consults before it writes one, and every way a request completes or fails.
#include "quillo/core/methods/serverrequests/server_requests.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fmt.h"
#include "base/signal.h"
#include "quillo/internal/errors/errors.h"

namespace quillo::core::methods::serverrequests {

const base::Error ErrCanceled = base::New("server request canceled by account transition");
const base::Error ErrOriginDisconnected = base::New("server request origin disconnected");
const base::Error ErrOriginUnavailable = base::New("server request origin unavailable");
const base::Error ErrCapabilityUnavailable = base::New("server request client capability unavailable");

void DeliveryLease::Release() {
  std::call_once(once_, [this] {
    if (release_) release_();
    release_ = nullptr;
  });
}

namespace {

// One process-wide sequence: ids are never reused, whichever processor sends.
std::atomic<int64_t> serverRequestSeq{0};

// idKey turns a raw id into its table key: the decoded text of a JSON string, else the raw text.
std::string idKey(std::string_view rawID) { return protocol::StringID(rawID); }

}  // namespace

// The table's records, outside the anonymous namespace: the table, a member type, holds them.
struct pendingRequest {
  std::string ID;  // raw JSON as sent
  std::string sessionID;
  std::string originConnID;  // guarded by the table's mutex
  base::Signal done;
  std::once_flag completionOnce;
  std::optional<protocol::JSONRPCMessage> response;
  base::Error err;

  void finish(std::optional<protocol::JSONRPCMessage> resp, base::Error e) {
    std::call_once(completionOnce, [&] {
      response = std::move(resp);
      err = std::move(e);
      done.Fire();
    });
  }
};

struct deliveryState {
  bool sent = false;
  bool consumed = false;
  bool canceled = false;
};

struct ServerRequests::table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<pendingRequest>, std::less<>> pending;
  std::map<std::string, deliveryState, std::less<>> deliveries;

  // cleanUp applies to the delivery record of a request just removed from pending: a record that
  // saw a delivery attempt goes; one that did not is marked so the coming acquisition drops it.
  void cleanUp(const std::string& key) {
    auto it = deliveries.find(key);
    if (it == deliveries.end()) return;
    if (it->second.sent || it->second.consumed) {
      deliveries.erase(it);
    } else {
      it->second.canceled = true;
    }
  }

  // take removes the pending request under key (only expected, when given) and cleans up.
  std::shared_ptr<pendingRequest> take(const std::string& key, const pendingRequest* expected) {
    std::lock_guard g(mu);
    auto it = pending.find(key);
    if (it == pending.end()) return nullptr;
    if (expected && it->second.get() != expected) return nullptr;
    auto req = std::move(it->second);
    pending.erase(it);
    cleanUp(key);
    return req;
  }

  void discardUndelivered(const std::string& key) {
    std::lock_guard g(mu);
    auto it = deliveries.find(key);
    if (it != deliveries.end() && it->second.canceled && !it->second.sent && !it->second.consumed) {
      deliveries.erase(it);
    }
  }
};

ServerRequests::ServerRequests(Services svc) : svc_(std::move(svc)), t_(std::make_unique<table>()) {}
ServerRequests::~ServerRequests() = default;

Admission ServerRequests::admit() const { return svc_.Admit ? svc_.Admit() : Admission{}; }

base::Result<protocol::JSONRPCMessage> ServerRequests::Send(
    const base::Context& ctx, const std::string& sessionID, const std::string& targetConnID,
    std::string_view method, base::Result<std::string> params) {
  const int64_t seq = ++serverRequestSeq;
  const std::string key = base::Sprintf("sreq_%d", seq);
  if (!params) return std::unexpected(base::Errorf("marshal params: %w", params.error()));
  auto encodedID = protocol::Marshal(key);
  if (!encodedID) return std::unexpected(base::Errorf("marshal params: %w", encodedID.error()));

  protocol::JSONRPCMessage msg;
  msg.JSONRPC = "2.0";
  msg.ID = *encodedID;
  msg.Method = std::string(method);
  msg.Params = std::move(*params);
  msg.RouteSessionID = sessionID;
  msg.RouteConnectionID = targetConnID;
  msg.RouteToRunOrigin = !sessionID.empty();

  auto req = std::make_shared<pendingRequest>();
  req->ID = msg.ID;
  req->sessionID = sessionID;
  req->originConnID = targetConnID;

  // The borrow only keeps an account transition from beginning between the readiness check and
  // the registration; a transition that begins later fails the request itself.
  Admission admission = admit();
  if (admission.Required && !admission.Release) return std::unexpected(ErrCanceled);
  std::function<void()> release = std::move(admission.Release);
  {
    std::lock_guard g(t_->mu);
    t_->pending[key] = req;
    t_->deliveries[key] = deliveryState{};
  }
  if (release) release();

  // The outgoing queue may be full: stop offering the message when the request ends first.
  auto [sendCtx, cancelSend] = base::WithCancel(ctx);
  base::Subscription onDone = req->done.OnFire(cancelSend);
  base::Error sendErr = svc_.Send(sendCtx, std::move(msg));
  onDone.Cancel();
  cancelSend();
  if (sendErr) {
    if (!req->done.Fired()) {
      base::Error cause = ctx.Err() ? ctx.Err() : sendErr;
      if (auto taken = t_->take(key, req.get())) {
        taken->finish(std::nullopt, cause);
        t_->discardUndelivered(key);
        return std::unexpected(cause);
      }
    }
    t_->discardUndelivered(key);
    req->done.Wait();
    return std::unexpected(req->err ? req->err : ErrCanceled);
  }

  base::Signal wake;
  base::Subscription s1 = req->done.OnFire([wake] { wake.Fire(); });
  base::Subscription s2 = ctx.Done().OnFire([wake] { wake.Fire(); });
  wake.Wait();
  s1.Cancel();
  s2.Cancel();
  if (!req->done.Fired()) {
    base::Error cerr = ctx.Err();
    if (auto taken = t_->take(key, req.get())) {
      taken->finish(std::nullopt, cerr);
      return std::unexpected(cerr);
    }
    // Another path removed it first; its outcome is the one the sender gets.
    req->done.Wait();
  }
  if (req->err) return std::unexpected(req->err);
  if (!req->response) return std::unexpected(ErrCanceled);
  return *req->response;
}

ServerRequests::Acquisition ServerRequests::Acquire(std::string_view rawID) {
  if (rawID.empty()) return Acquisition{};
  const std::string key = idKey(rawID);
  Admission admission = admit();
  const bool required = admission.Required;
  std::function<void()> release = std::move(admission.Release);

  Acquisition out;
  {
    std::lock_guard g(t_->mu);
    auto it = t_->deliveries.find(key);
    if (it == t_->deliveries.end()) {
      // not a request of this table
    } else if (it->second.canceled) {
      t_->deliveries.erase(it);
      out.Tracked = true;
    } else if (it->second.sent || it->second.consumed) {
      out.Tracked = true;
    } else if (required && (!release || !admission.Bound)) {
      it->second.consumed = true;
      out.Tracked = true;
    } else if (t_->pending.contains(key)) {
      it->second.sent = true;
      it->second.consumed = true;
      out.Tracked = true;
      out.Lease = std::make_unique<DeliveryLease>(release ? std::move(release) : [] {});
    } else {
      it->second.consumed = true;
      it->second.canceled = true;
      out.Tracked = true;
    }
  }
  if (release) release();
  return out;
}

void ServerRequests::Deliver(std::string_view rawID, const Write& write) {
  auto acq = Acquire(rawID);
  if (acq.Tracked && !acq.Lease) return;
  const std::string id(rawID);
  base::Error err = write([this, &id](const std::string& connID) { BindOrigin(id, connID); });
  if (err) {
    // Its sender reads the failure as the client's internal error answer.
    internal::errors::RPCError rpcErr;
    rpcErr.Code = -32603;
    rpcErr.Message = err.Text();
    if (auto req = t_->take(idKey(id), nullptr)) req->finish(protocol::NewErrorResponse(id, rpcErr), {});
  }
  if (acq.Lease) acq.Lease->Release();
}

void ServerRequests::BindOrigin(std::string_view rawID, const std::string& connectionID) {
  const std::string key = idKey(rawID);
  std::lock_guard g(t_->mu);
  auto it = t_->pending.find(key);
  if (it != t_->pending.end()) it->second->originConnID = connectionID;
}

bool ServerRequests::Complete(const std::string& connectionID,
                                                           const protocol::JSONRPCMessage& response) {
  if (connectionID.empty() || response.ID.empty()) return false;
  const std::string key = idKey(response.ID);
  std::shared_ptr<pendingRequest> req;
  {
    std::lock_guard g(t_->mu);
    auto it = t_->pending.find(key);
    if (it == t_->pending.end()) return false;
    const pendingRequest& p = *it->second;
    // A session's request is answered only by the connection it was delivered to; one with
    // neither session nor origin accepts any connection's answer.
    if (!p.sessionID.empty() && p.originConnID != connectionID) return false;
    if (!p.originConnID.empty() && p.originConnID != connectionID) return false;
    req = std::move(it->second);
    t_->pending.erase(it);
    t_->cleanUp(key);
  }
  req->finish(response, {});
  return true;
}

void ServerRequests::Fail(std::string_view rawID, const base::Error& err) {
  if (auto req = t_->take(idKey(rawID), nullptr)) req->finish(std::nullopt, err);
}

void ServerRequests::FailConnection(const std::string& connectionID,
                                                       const base::Error& err) {
  if (connectionID.empty()) return;
  std::vector<std::shared_ptr<pendingRequest>> failed;
  {
    std::lock_guard g(t_->mu);
    for (auto it = t_->pending.begin(); it != t_->pending.end();) {
      if (it->second->originConnID != connectionID) {
        ++it;
        continue;
      }
      failed.push_back(std::move(it->second));
      std::string key = it->first;
      it = t_->pending.erase(it);
      t_->cleanUp(key);
    }
  }
  for (auto& req : failed) req->finish(std::nullopt, err);
}

void ServerRequests::FailAll(const base::Error& err) {
  std::vector<std::shared_ptr<pendingRequest>> failed;
  {
    std::lock_guard g(t_->mu);
    for (auto& [key, req] : t_->pending) {
      failed.push_back(std::move(req));
      t_->cleanUp(key);
    }
    t_->pending.clear();
  }
  for (auto& req : failed) req->finish(std::nullopt, err);
}

}  // namespace quillo::core::methods::serverrequests
