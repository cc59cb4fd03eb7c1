// Dispatch: a client request as the handlers see it, the responder that answers it exactly once,
// and the table of methods the processor serves.
//
// A feature package (quillo/core/methods/...) registers its methods in its Register function,
// one line per method:
//
//   table.Route<modelRefParams, modelResult>(
//       protocol::MethodModelRead, Scope::Unscoped, Access::LoggedIn,
//       [svc](const base::Context& ctx, const Request& req, const modelRefParams& p) -> base::Result<modelResult> {
//         ...
//       });
//
// Route decodes the params with the record codec (absent or undecodable params answer -32602),
// calls the handler, and writes its result, or answers its error as the error catalog classifies
// it. A handler that needs more than one answer shape takes the Responder itself (Table::Handle).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/codec.h"
#include "quillo/protocol/message.h"

namespace quillo::core::sessions {
struct AccountBinding;
}

namespace quillo::core::dispatch {

// Request is one client request, read once at the connection: the raw id (echoed as written), the
// method, the raw params (empty when absent), the session and trace ids of its params, and the
// connection it arrived on.
struct Request {
  std::string ID;
  std::string Method;
  std::string Params;
  std::string SessionID;
  std::string TraceID;
  std::string ConnectionID;

  // FromMessage moves an incoming request message into a Request.
  static Request FromMessage(protocol::JSONRPCMessage&& msg);
};

// Delivery: Wait blocks until the outgoing queue takes the reply; Try gives up at once when the
// queue is full (for replies sent from background work that must not stall).
enum class Delivery : uint8_t { Wait, Try };

// ReplySink is where replies go: the processor's outgoing queue.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Deliver hands one reply over; false when it was dropped.
  virtual bool Deliver(protocol::JSONRPCMessage reply, Delivery d) = 0;
};

// Responder answers one request, once. It is move-only: whoever holds it owes the answer, and a
// responder dropped without answering (a handler that returned or threw without replying) answers
// -32603 "InternalError" itself. After the first answer, further replies are dropped and logged.
class Responder {
 public:
  Responder() = default;  // answers nothing
  Responder(std::shared_ptr<ReplySink> sink, std::string id, std::string connectionID);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Send writes result with the record codec; a result that cannot be encoded answers
  // -32603 "InternalError". Each reply function returns whether this call answered.
  template <class T>
  bool Send(const T& result, Delivery d = Delivery::Wait) {
    return SendEncoded(protocol::Marshal(result), d);
  }
  // SendEncoded answers with a result already encoded as the codec writes it (compact JSON); it
  // is written as it stands.
  bool SendEncoded(base::Result<std::string> encoded, Delivery d = Delivery::Wait);
  // Fail answers err as the error catalog classifies it (with the no-charge hint), or with the
  // spec of a Refusal in its chain.
  bool Fail(const base::Error& err, Delivery d = Delivery::Wait);
  // FailSpec answers an error spec as it stands.
  bool FailSpec(const internal::errors::RPCErrorSpec& spec, Delivery d = Delivery::Wait);
  // FailCode answers a protocol code with its catalog name (-32602: "InvalidParams", ...).
  bool FailCode(int code, Delivery d = Delivery::Wait);
  // FailInvalidParams answers -32602 "InvalidArgument" with the catalog's message, its data
  // naming the field and the cause (redacted as the log redacts it).
  bool FailInvalidParams(const base::Error& cause, Delivery d = Delivery::Wait);
  // FailBusiness answers a code with a catalog entry the server names.
  bool FailBusiness(int code, std::string_view name, Delivery d = Delivery::Wait);

  // Answered: an answer was handed over (or dropped by a full queue under Try).
  bool Answered() const;
  // Owes: this responder still owes an answer.
  bool Owes() const;
  const std::string& ID() const;
  const std::string& ConnectionID() const;
  // Release gives up the duty to answer without answering: for a request whose answer is sent
  // by other means. Rarely right.
  void Release();

 private:
  struct state;
  bool claim();
  bool deliver(protocol::JSONRPCMessage msg, Delivery d);
  std::shared_ptr<state> st_;  // owned by this responder alone
};

// Refusal is an error that answers with a given spec: a handler returns Refuse(spec) where the
// catalog's classification is not the answer it wants.
class Refusal : public base::ErrorValue {
 public:
  explicit Refusal(internal::errors::RPCErrorSpec spec) : spec_(std::move(spec)) {}
  const internal::errors::RPCErrorSpec& Spec() const { return spec_; }
  std::string Text() const override;
  std::string TypeName() const override { return "dispatch.Refusal"; }

 private:
  internal::errors::RPCErrorSpec spec_;
};
base::Error Refuse(internal::errors::RPCErrorSpec spec);

// ---- what handlers share

// PersistenceAdmission is a handler's loan of the account's persistence binding for its store
// work. Binding is null when no binding is required (the current conversation store serves).
struct PersistenceAdmission {
  std::shared_ptr<const sessions::AccountBinding> Binding;
  std::function<void()> Release;  // never empty when Admitted; call exactly once
  bool Admitted = false;
};

// Lease holds a request's persistence admission and gives the loan back exactly once: when
// Release is called, or when the lease goes. It is move-only; Releaser hands out a copyable
// function that gives it back, for work that ends apart from the handler.
class Lease {
 public:
  Lease() = default;
  explicit Lease(PersistenceAdmission a);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  // Binding is the binding lent; null when no binding is required.
  const std::shared_ptr<const sessions::AccountBinding>& Binding() const { return binding_; }
  void Release();
  std::function<void()> Releaser() const;

 private:
  std::shared_ptr<const sessions::AccountBinding> binding_;
  struct loan {
    std::once_flag once;
    std::function<void()> release;
    void Give() {
      std::call_once(once, [this] { release(); });
    }
  };
  std::shared_ptr<loan> release_;  // shared with the releasers; null when nothing is lent
};

// Admit is the admission stage of a method that works on the account's persistence: it runs after
// the method's scope and login admission and before its params are decoded. It lends the binding,
// or answers the refusal through the responder and comes back not admitted.
using Admit = std::function<PersistenceAdmission(Responder&)>;

// Stages are what a routed method adds to decoding and answering.
template <class Params>
struct Stages {
  // Screen checks the request before anything else (the identity its connection read); when it
  // returns false it has answered through the responder. Empty: no check.
  std::function<bool(const base::Context&, const Request&, Responder&)> Screen;
  // Admission: empty for a method that borrows no persistence.
  Admit Admission;
  // Decode reads the params into a record; empty: the record codec, absent params refused.
  std::function<base::Error(std::string_view params, Params&)> Decode;
  // Rejected logs params that could not be decoded, before -32602 is answered; empty: the
  // table's "invalid params" warning.
  // The params are as far as they were decoded.
  std::function<void(const base::Context&, const Request&, const Params&, const base::Error&)> Rejected;
};

// attachRunMetadata adds the member "metadata" {"trace_id": …} to an encoded result object when
// ctx carries a trace id; anything else comes back unchanged.
std::string attachRunMetadata(const base::Context& ctx, std::string encodedResult);
// withRunMetadata is attachRunMetadata while a client tracer is installed, else the identity.
std::string withRunMetadata(const base::Context& ctx, std::string encodedResult);
// encodeWithRunMetadata encodes a result and adds the run metadata as withRunMetadata does.
template <class T>
base::Result<std::string> encodeWithRunMetadata(const base::Context& ctx, const T& result) {
  auto encoded = protocol::Marshal(result);
  if (!encoded) return std::unexpected(base::Errorf("marshal result: %w", encoded.error()));
  return withRunMetadata(ctx, std::move(*encoded));
}
// sendWithRunMetadata answers with a result carrying the run metadata.
template <class T>
bool sendWithRunMetadata(const base::Context& ctx, Responder& rsp, const T& result,
                         Delivery d = Delivery::Wait) {
  return rsp.SendEncoded(encodeWithRunMetadata(ctx, result), d);
}

// logRequestFailure writes the warning "request operation failed"; empty ids are left out.
void logRequestFailure(const base::Context& ctx, std::string_view component, std::string_view operation,
                       std::string_view stage, std::string_view requestID, std::string_view sessionID,
                       const base::Error& err);
// rejectInvalidParams logs the failure as logRequestFailure does and answers -32602 with the cause.
void rejectInvalidParams(const base::Context& ctx, Responder& rsp, std::string_view component,
                         std::string_view operation, std::string_view stage, std::string_view requestID,
                         std::string_view sessionID, const base::Error& err);
// logOperationFailure writes the warning "run operation failed" (component "run").
void logOperationFailure(const base::Context& ctx, std::string_view operation, std::string_view stage,
                         std::string_view requestID, std::string_view sessionID, std::string_view runID,
                         const base::Error& err);

// Scope is the execution scope a method runs in.
enum class Scope : uint8_t {
  Loop,      // on the processor's loop, ahead of every queue
  Session,   // the queue of the request's session_id; unscoped without one
  Config,    // ("config", "global")
  Account,   // ("account", "global")
  Unscoped,  // at once, concurrently with everything else
};

// Access: whether a method is served before a login.
enum class Access : uint8_t { LoggedIn, Anonymous };

// Handler answers one request through its responder.
using Handler = std::function<void(const base::Context&, const Request&, Responder)>;

struct Route {
  std::string Method;
  Scope RunsIn = Scope::Unscoped;
  Access Admission = Access::LoggedIn;
  Handler Handle;
};

// Table maps methods to routes. It is filled before the processor runs and read-only afterwards.
class Table {
 public:
  // Handle registers a handler that answers through the responder. Registering a method twice is
  // a programming error and fails.
  base::Error Handle(std::string_view method, Scope scope, Access access, Handler h);

  // Route registers a typed handler: Params decoded from the request by the record codec (absent
  // params or a decoding failure answer -32602), the result written by it with the run metadata;
  // an error is answered by Fail. A method whose params may be absent takes the responder (Handle).
  template <class Params, class Result, class F>
  base::Error Route(std::string_view method, Scope scope, Access access, F fn) {
    return Handle(method, scope, access,
                  [fn = std::move(fn)](const base::Context& ctx, const Request& req, Responder rsp) {
                    Params params{};
                    if (base::Error err = protocol::UnmarshalValue(req.Params, params)) {
                      rejectParams(ctx, req, rsp, err);
                      return;
                    }
                    base::Result<Result> out = fn(ctx, req, params);
                    if (!out) {
                      rsp.Fail(out.error());
                      return;
                    }
                    sendWithRunMetadata(ctx, rsp, *out);
                  });
  }

  // Route with stages: admission, then decoding, then the handler, which gets the lease (given
  // back when it returns).
  template <class Params, class Result, class F>
  base::Error Route(std::string_view method, Scope scope, Access access, Stages<Params> stages, F fn) {
    return Serve<Params>(method, scope, access, std::move(stages),
                         [fn = std::move(fn)](const base::Context& ctx, const Request& req, Params params,
                                              Lease lease, Responder rsp) {
                           base::Result<Result> out = fn(ctx, req, params, lease);
                           lease.Release();
                           if (!out) {
                             rsp.Fail(out.error());
                             return;
                           }
                           sendWithRunMetadata(ctx, rsp, *out);
                         });
  }

  // Serve registers a method that passes the stages as Route does and then answers through the
  // responder itself: for a handler with more than one answer shape, or with work after its
  // answer. The handler owns the lease and the responder.
  template <class Params, class F>
  base::Error Serve(std::string_view method, Scope scope, Access access, Stages<Params> stages, F fn) {
    return Handle(method, scope, access,
                  [st = std::move(stages), fn = std::move(fn)](const base::Context& ctx, const Request& req,
                                                               Responder rsp) {
                    if (st.Screen && !st.Screen(ctx, req, rsp)) return;
                    Lease lease;
                    if (st.Admission) {
                      PersistenceAdmission a = st.Admission(rsp);
                      if (!a.Admitted) return;  // the refusal has been answered
                      lease = Lease(std::move(a));
                    }
                    Params params{};
                    base::Error err = st.Decode ? st.Decode(req.Params, params)
                                                : protocol::UnmarshalValue(req.Params, params);
                    if (err) {
                      if (st.Rejected) {
                        st.Rejected(ctx, req, params, err);
                        rsp.FailInvalidParams(err);
                      } else {
                        rejectParams(ctx, req, rsp, err);
                      }
                      return;
                    }
                    fn(ctx, req, std::move(params), std::move(lease), std::move(rsp));
                  });
  }

  // Override replaces the handler of a registered method (it keeps its scope and access): for
  // tests and for collaborators installed after the table was built.
  base::Error Override(std::string_view method, Handler h);

  const dispatch::Route* Find(std::string_view method) const;
  size_t Size() const { return routes_.size(); }

 private:
  static void rejectParams(const base::Context& ctx, const Request& req, Responder& rsp, const base::Error& err);
  std::map<std::string, dispatch::Route, std::less<>> routes_;
};

}  // namespace quillo::core::dispatch
