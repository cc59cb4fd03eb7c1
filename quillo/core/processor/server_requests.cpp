// Server-to-client requests: ids, the table of pending requests, the delivery records the host's
// dispatcher consults before it writes one, and every way a request completes or fails.
#include "quillo/core/processor/server_requests.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fmt.h"
#include "base/signal.h"
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/sessions/account_registry.h"

namespace quillo::core::processor {

const base::Error ErrServerRequestCanceled = base::New("server request canceled by account transition");
const base::Error ErrServerRequestOriginDisconnected = base::New("server request origin disconnected");
const base::Error ErrServerRequestOriginUnavailable = base::New("server request origin unavailable");
const base::Error ErrServerRequestCapabilityUnavailable =
    base::New("server request client capability unavailable");

namespace {

// One process-wide sequence: ids are never reused, whichever processor sends.
std::atomic<int64_t> serverRequestSeq{0};

// idKey turns a raw id into its table key: the decoded text of a JSON string, else the raw text.
std::string idKey(std::string_view rawID) { return protocol::StringID(rawID); }

}  // namespace

// The table's records, outside the anonymous namespace: the table, a member type of the
// processor, holds them.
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

struct MessageProcessor::serverRequestTable {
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

std::shared_ptr<MessageProcessor::serverRequestTable> MessageProcessor::newServerRequestTable() {
  return std::make_shared<serverRequestTable>();
}

base::Result<protocol::JSONRPCMessage> MessageProcessor::sendServerRequestToTarget(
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
  std::function<void()> release;
  if (persistenceBindingRequired_.load()) {
    auto [binding, rel, readiness] = persistence_->Borrow();
    if (!binding || !rel) return std::unexpected(ErrServerRequestCanceled);
    release = std::move(rel);
  }
  {
    std::lock_guard g(serverReqs_->mu);
    serverReqs_->pending[key] = req;
    serverReqs_->deliveries[key] = deliveryState{};
  }
  if (release) release();

  // The outgoing queue may be full: stop offering the message when the request ends first.
  auto [sendCtx, cancelSend] = base::WithCancel(ctx);
  base::Subscription onDone = req->done.OnFire(cancelSend);
  base::Error sendErr = outgoing_.Send(sendCtx, std::move(msg));
  onDone.Cancel();
  cancelSend();
  if (sendErr) {
    if (!req->done.Fired()) {
      base::Error cause = ctx.Err() ? ctx.Err() : sendErr;
      if (auto taken = serverReqs_->take(key, req.get())) {
        taken->finish(std::nullopt, cause);
        serverReqs_->discardUndelivered(key);
        return std::unexpected(cause);
      }
    }
    serverReqs_->discardUndelivered(key);
    req->done.Wait();
    return std::unexpected(req->err ? req->err : ErrServerRequestCanceled);
  }

  base::Signal wake;
  base::Subscription s1 = req->done.OnFire([wake] { wake.Fire(); });
  base::Subscription s2 = ctx.Done().OnFire([wake] { wake.Fire(); });
  wake.Wait();
  s1.Cancel();
  s2.Cancel();
  if (!req->done.Fired()) {
    base::Error cerr = ctx.Err();
    if (auto taken = serverReqs_->take(key, req.get())) {
      taken->finish(std::nullopt, cerr);
      return std::unexpected(cerr);
    }
    // Another path removed it first; its outcome is the one the sender gets.
    req->done.Wait();
  }
  if (req->err) return std::unexpected(req->err);
  if (!req->response) return std::unexpected(ErrServerRequestCanceled);
  return *req->response;
}

MessageProcessor::DeliveryAcquisition MessageProcessor::AcquireServerRequestDelivery(std::string_view rawID) {
  if (rawID.empty()) return DeliveryAcquisition{};
  const std::string key = idKey(rawID);
  const bool required = persistenceBindingRequired_.load();
  std::function<void()> release;
  if (required) {
    auto [binding, rel, readiness] = persistence_->Borrow();
    if (binding && rel) release = std::move(rel);
  }
  std::string readiness;
  if (required) readiness = persistence_->Readiness();

  DeliveryAcquisition out;
  {
    std::lock_guard g(serverReqs_->mu);
    auto it = serverReqs_->deliveries.find(key);
    if (it == serverReqs_->deliveries.end()) {
      // not a server request of this processor
    } else if (it->second.canceled) {
      serverReqs_->deliveries.erase(it);
      out.Tracked = true;
    } else if (it->second.sent || it->second.consumed) {
      out.Tracked = true;
    } else if (required && (!release || readiness != sessions::ReadinessBound)) {
      it->second.consumed = true;
      out.Tracked = true;
    } else if (serverReqs_->pending.contains(key)) {
      it->second.sent = true;
      it->second.consumed = true;
      out.Tracked = true;
      out.Lease = std::make_unique<ServerRequestDeliveryLease>(release ? std::move(release) : [] {});
    } else {
      it->second.consumed = true;
      it->second.canceled = true;
      out.Tracked = true;
    }
  }
  if (release) release();
  return out;
}

void MessageProcessor::DeliverServerRequest(std::string_view rawID, const ServerRequestWrite& write) {
  auto acq = AcquireServerRequestDelivery(rawID);
  if (acq.Tracked && !acq.Lease) return;
  const std::string id(rawID);
  base::Error err = write([this, &id](const std::string& connID) { BindServerRequestRunOrigin(id, connID); });
  if (err) {
    // Its sender reads the failure as the client's internal error answer.
    internal::errors::RPCError rpcErr;
    rpcErr.Code = -32603;
    rpcErr.Message = err.Text();
    if (auto req = serverReqs_->take(idKey(id), nullptr)) req->finish(protocol::NewErrorResponse(id, rpcErr), {});
  }
  if (acq.Lease) acq.Lease->Release();
}

void MessageProcessor::BindServerRequestRunOrigin(std::string_view rawID, const std::string& connectionID) {
  const std::string key = idKey(rawID);
  std::lock_guard g(serverReqs_->mu);
  auto it = serverReqs_->pending.find(key);
  if (it != serverReqs_->pending.end()) it->second->originConnID = connectionID;
}

bool MessageProcessor::CompleteServerRequestFromConnection(const std::string& connectionID,
                                                           const protocol::JSONRPCMessage& response) {
  if (connectionID.empty() || response.ID.empty()) return false;
  const std::string key = idKey(response.ID);
  std::shared_ptr<pendingRequest> req;
  {
    std::lock_guard g(serverReqs_->mu);
    auto it = serverReqs_->pending.find(key);
    if (it == serverReqs_->pending.end()) return false;
    const pendingRequest& p = *it->second;
    // A session's request is answered only by the connection it was delivered to; one with
    // neither session nor origin accepts any connection's answer.
    if (!p.sessionID.empty() && p.originConnID != connectionID) return false;
    if (!p.originConnID.empty() && p.originConnID != connectionID) return false;
    req = std::move(it->second);
    serverReqs_->pending.erase(it);
    serverReqs_->cleanUp(key);
  }
  req->finish(response, {});
  return true;
}

void MessageProcessor::completeServerRequest(std::string_view rawID,
                                             const protocol::JSONRPCMessage& response) {
  if (auto req = serverReqs_->take(idKey(rawID), nullptr)) req->finish(response, {});
}

void MessageProcessor::FailServerRequest(std::string_view rawID, const base::Error& err) {
  if (auto req = serverReqs_->take(idKey(rawID), nullptr)) req->finish(std::nullopt, err);
}

void MessageProcessor::FailServerRequestsForConnection(const std::string& connectionID,
                                                       const base::Error& err) {
  if (connectionID.empty()) return;
  std::vector<std::shared_ptr<pendingRequest>> failed;
  {
    std::lock_guard g(serverReqs_->mu);
    for (auto it = serverReqs_->pending.begin(); it != serverReqs_->pending.end();) {
      if (it->second->originConnID != connectionID) {
        ++it;
        continue;
      }
      failed.push_back(std::move(it->second));
      std::string key = it->first;
      it = serverReqs_->pending.erase(it);
      serverReqs_->cleanUp(key);
    }
  }
  for (auto& req : failed) req->finish(std::nullopt, err);
}

void MessageProcessor::FailPendingReverseRequests(const base::Error& err) {
  std::vector<std::shared_ptr<pendingRequest>> failed;
  {
    std::lock_guard g(serverReqs_->mu);
    for (auto& [key, req] : serverReqs_->pending) {
      failed.push_back(std::move(req));
      serverReqs_->cleanUp(key);
    }
    serverReqs_->pending.clear();
  }
  for (auto& req : failed) req->finish(std::nullopt, err);
}

}  // namespace quillo::core::processor
