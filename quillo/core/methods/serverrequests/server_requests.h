// Server-to-client requests: the one table that correlates a request the server sends with the
// client's answer. A sender registers its request, offers it to the outgoing queue and waits; the
// host's dispatcher writes it under Deliver, which binds the connection the answer is accepted
// from; the answer (or a failure: the connection gone, an account transition, the close)
// completes it exactly once. The typed requests the sessions' tools use are built on Send.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/protocol/message.h"

namespace quillo::protocol {
struct BashAuthRequest;
struct TimerTaskRequest;
struct TimerTaskResponse;
struct ConnectorManageRequest;
struct ConnectorManageResponse;
struct ResolvedConnector;
}  // namespace quillo::protocol

namespace quillo::core::methods::serverrequests {

// ErrCanceled: "server request canceled by account transition".
extern const base::Error ErrCanceled;
// ErrOriginDisconnected: "server request origin disconnected".
extern const base::Error ErrOriginDisconnected;
// ErrOriginUnavailable: "server request origin unavailable".
extern const base::Error ErrOriginUnavailable;
// ErrCapabilityUnavailable: "server request client capability unavailable".
extern const base::Error ErrCapabilityUnavailable;

// Bind names the connection a server request is written to, before it is written: its answer is
// accepted from there only.
using Bind = std::function<void(const std::string& connectionID)>;
// Write writes one server request to its client, calling bind (which may be null for a message
// that is no server request) first; its error is why it could not be written.
using Write = std::function<base::Error(const Bind& bind)>;

// DeliveryLease is held by the host's dispatcher while it writes one server request: an account
// transition waits for it.
class DeliveryLease {
 public:
  DeliveryLease() = default;
  explicit DeliveryLease(std::function<void()> release) : release_(std::move(release)) {}
  DeliveryLease(const DeliveryLease&) = delete;
  DeliveryLease& operator=(const DeliveryLease&) = delete;
  ~DeliveryLease() { Release(); }
  // Release ends the lease; at most once, later calls do nothing.
  void Release();

 private:
  std::once_flag once_;
  std::function<void()> release_;
};

// Admission is the account's persistence as a server request sees it. Where a binding is
// required, a request is registered and written only while it is lent: Release gives the loan
// back (null when nothing was lent) and Bound says the binding is in force.
struct Admission {
  bool Required = false;
  std::function<void()> Release;
  bool Bound = false;
};

// Services are what the table uses.
struct Services {
  // Send offers a request to the clients' outgoing queue, waiting for room until ctx ends.
  std::function<base::Error(const base::Context&, protocol::JSONRPCMessage)> Send;
  // Admit lends the account's persistence binding; null: always admitted.
  std::function<Admission()> Admit;
};

class ServerRequests {
 public:
  explicit ServerRequests(Services svc);
  ~ServerRequests();
  ServerRequests(const ServerRequests&) = delete;
  ServerRequests& operator=(const ServerRequests&) = delete;

  // Send sends method with params to the client and waits for its answer until the request fails
  // or ctx ends. A session's request goes to the connection that started the session's run; one
  // with a target connection goes there.
  base::Result<protocol::JSONRPCMessage> Send(const base::Context& ctx, const std::string& sessionID,
                                              const std::string& targetConnID, std::string_view method,
                                              base::Result<std::string> params);
  template <class T>
  base::Result<protocol::JSONRPCMessage> SendFor(const base::Context& ctx, const std::string& sessionID,
                                                 std::string_view method, const T& params) {
    return Send(ctx, sessionID, "", method, protocol::Marshal(params));
  }

  // ---- the host's side
  // Deliver is the host's one step for a request read from the outgoing queue. A request of this
  // table is written only while it is pending and the account's persistence admits it, and a
  // transition waits for the write; one that cannot be written is answered with an internal
  // error. A message that is no request of this table is written as it is.
  void Deliver(std::string_view rawID, const Write& write);
  struct Acquisition {
    std::unique_ptr<DeliveryLease> Lease;
    bool Tracked = false;
  };
  // Acquire is Deliver's first step: Tracked says the id is a request of this table, Lease is
  // given when it is to be written now (once).
  Acquisition Acquire(std::string_view rawID);
  // BindOrigin names the connection the request was written to.
  void BindOrigin(std::string_view rawID, const std::string& connectionID);
  // Complete completes the pending request the response answers, when it came from the
  // connection the request went to; false when it completed nothing.
  bool Complete(const std::string& connectionID, const protocol::JSONRPCMessage& response);

  // ---- failures
  // Fail ends the pending request named by rawID with err; nothing when none.
  void Fail(std::string_view rawID, const base::Error& err);
  void FailConnection(const std::string& connectionID, const base::Error& err);
  void FailAll(const base::Error& err);

  // ---- typed requests, handed to the sessions' tools. None sets a time limit: the callers bound
  // each wait with their own context.
  base::Result<std::vector<std::string>> RequestEnabledSkillNames(const base::Context& ctx,
                                                                  const std::string& sessionID,
                                                                  const std::string& workspaceDir);
  base::Result<bool> RequestBashAuth(const base::Context& ctx, const std::string& sessionID,
                                     const protocol::BashAuthRequest& req);
  base::Result<protocol::TimerTaskResponse> RequestTimerTask(const base::Context& ctx, const std::string& sessionID,
                                                             const protocol::TimerTaskRequest& req);
  base::Result<protocol::ConnectorManageResponse> RequestConnectorManage(const base::Context& ctx,
                                                                         const std::string& sessionID,
                                                                         protocol::ConnectorManageRequest& req);
  base::Result<protocol::ResolvedConnector> ResolveConnector(const base::Context& ctx, const std::string& sessionID,
                                                             const std::string& connectorID);
  base::Result<std::string> RequestRuntimeAuthRefresh(const base::Context& ctx, const std::string& sessionID,
                                                      uint64_t credentialGeneration);

  struct table;

 private:
  Admission admit() const;

  const Services svc_;
  const std::unique_ptr<table> t_;
};

}  // namespace quillo::core::methods::serverrequests
