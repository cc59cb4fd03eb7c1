#include "quillo/core/dispatch/dispatch.h"

#include "base/fmt.h"
#include "quillo/core/tracing/tracing.h"
#include "quillo/protocol/methods.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::dispatch {

namespace errs = internal::errors;
namespace logs = rer_over::pkg::logs;
namespace idlog = internal::diagnosticlog;

Request Request::FromMessage(protocol::JSONRPCMessage&& msg) {
  Request r;
  protocol::MessageIdentity identity = protocol::IdentityOf(msg);
  r.ID = std::move(msg.ID);
  r.Method = std::move(msg.Method);
  r.Params = std::move(msg.Params);
  r.SessionID = std::move(identity.SessionID);
  r.TraceID = std::move(identity.TraceID);
  r.ConnectionID = std::move(msg.OriginConnectionID);
  return r;
}

// ---- Responder

struct Responder::state {
  std::shared_ptr<ReplySink> sink;
  std::string id;
  std::string connectionID;
  bool answered = false;
};

Responder::Responder(std::shared_ptr<ReplySink> sink, std::string id, std::string connectionID)
    : st_(std::make_shared<state>(state{std::move(sink), std::move(id), std::move(connectionID), false})) {}

Responder::Responder(Responder&& other) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The responder replaced still owes its answer: it gives it now.
    if (Owes()) FailBusiness(errs::CodeInternalError, "InternalError");
    st_ = std::move(other.st_);
  }
  return *this;
}

Responder::~Responder() {
  if (!Owes()) return;
  logs::WithFields({"id", protocol::StringID(st_->id)})->Warn("request handler ended without a reply");
  FailBusiness(errs::CodeInternalError, "InternalError");
}

bool Responder::Answered() const { return st_ && st_->answered; }
bool Responder::Owes() const { return st_ && !st_->answered; }

const std::string& Responder::ID() const {
  static const std::string none;
  return st_ ? st_->id : none;
}

const std::string& Responder::ConnectionID() const {
  static const std::string none;
  return st_ ? st_->connectionID : none;
}

void Responder::Release() {
  if (st_) st_->answered = true;
}

bool Responder::claim() {
  if (!st_) return false;
  if (st_->answered) {
    logs::WithFields({"id", protocol::StringID(st_->id)})->Warn("reply dropped: request already answered");
    return false;
  }
  st_->answered = true;
  return true;
}

bool Responder::deliver(protocol::JSONRPCMessage msg, Delivery d) {
  msg.RouteConnectionID = st_->connectionID;
  if (!st_->sink) return false;
  return st_->sink->Deliver(std::move(msg), d);
}

bool Responder::SendEncoded(base::Result<std::string> encoded, Delivery d) {
  if (!encoded) {
    logs::WithFields({"id", protocol::StringID(ID()), "err", encoded.error().Text()})->Error("encode result");
    return FailBusiness(errs::CodeInternalError, "InternalError", d);
  }
  if (!claim()) return false;
  // The result is the codec's own output: written as it stands, not checked again.
  protocol::JSONRPCMessage msg;
  msg.JSONRPC = "2.0";
  msg.ID = st_->id.empty() ? "null" : st_->id;
  msg.Result = encoded->empty() ? "null" : std::move(*encoded);
  deliver(std::move(msg), d);
  return true;
}

bool Responder::FailSpec(const errs::RPCErrorSpec& spec, Delivery d) {
  if (!claim()) return false;
  errs::RPCError e = errs::NewRPCError(spec);
  logs::Infof("send error response: id=%s, error=%+v", st_->id, e.Text());
  deliver(protocol::NewErrorResponse(st_->id.empty() ? std::string_view("null") : std::string_view(st_->id),
                                     std::move(e)),
          d);
  return true;
}

bool Responder::Fail(const base::Error& err, Delivery d) {
  if (const auto* r = base::As<Refusal>(err)) return FailSpec(r->Spec(), d);
  return FailSpec(errs::ApplyNoChargeHint(errs::RPCErrorSpecFor(err)), d);
}

bool Responder::FailCode(int code, Delivery d) { return FailSpec(errs::NewRPCErrorSpec(code), d); }

bool Responder::FailInvalidParams(const base::Error& cause, Delivery d) {
  return FailSpec(errs::NewInvalidParamsErrorSpec(cause), d);  // the spec redacts its reason
}

bool Responder::FailBusiness(int code, std::string_view name, Delivery d) {
  return FailSpec(errs::NewBusinessErrorSpec(code, name), d);
}

// ---- Refusal

std::string Refusal::Text() const {
  if (spec_.Data) return base::Sprintf("refused: %d %s", spec_.Code, spec_.Data->Result);
  return base::Sprintf("refused: %d %s", spec_.Code, std::string(spec_.Name));
}

base::Error Refuse(errs::RPCErrorSpec spec) { return base::Error(std::make_shared<Refusal>(std::move(spec))); }

// ---- run metadata and failure logs

std::string attachRunMetadata(const base::Context& ctx, std::string encodedResult) {
  std::string traceID = tracing::TraceIDFromContext(ctx);
  if (traceID.empty() || encodedResult.empty() || encodedResult.front() != '{' ||
      encodedResult.back() != '}') {
    return encodedResult;
  }
  auto meta = protocol::Marshal(protocol::RunMetadata{traceID});
  if (!meta) return encodedResult;
  encodedResult.pop_back();
  if (encodedResult != "{") encodedResult.push_back(',');
  encodedResult += "\"metadata\":";
  encodedResult += *meta;
  encodedResult.push_back('}');
  return encodedResult;
}

std::string withRunMetadata(const base::Context& ctx, std::string encodedResult) {
  if (!tracing::Tracer()) return encodedResult;
  return attachRunMetadata(ctx, std::move(encodedResult));
}


namespace {

void logFailure(const base::Context& ctx, std::string_view message, std::string_view component,
                std::string_view operation, std::string_view stage, std::string_view requestID,
                std::string_view sessionID, std::string_view runID, const base::Error& err) {
  logs::KVs kvs{"component", std::string(component), "operation",  std::string(operation),
                "stage",     std::string(stage),     "error_kind", idlog::ErrorKind(err),
                "err",       idlog::SafeError(err)};
  if (!requestID.empty()) {
    kvs.push_back("rpc_request_id");
    kvs.push_back(idlog::SafeRequestID(requestID));
  }
  if (!sessionID.empty()) {
    kvs.push_back("session_id");
    kvs.push_back(rer_over::pkg::diagnosticlog::truncate(sessionID, 128));
  }
  if (!runID.empty()) {
    kvs.push_back("run_id");
    kvs.push_back(rer_over::pkg::diagnosticlog::truncate(runID, 128));
  }
  logs::WithContext(ctx)->WithFields(kvs)->Warn(std::string(message));
}

}  // namespace

void logRequestFailure(const base::Context& ctx, std::string_view component, std::string_view operation,
                       std::string_view stage, std::string_view requestID, std::string_view sessionID,
                       const base::Error& err) {
  logFailure(ctx, "request operation failed", component, operation, stage, requestID, sessionID, "", err);
}

void rejectInvalidParams(const base::Context& ctx, Responder& rsp, std::string_view component,
                         std::string_view operation, std::string_view stage, std::string_view requestID,
                         std::string_view sessionID, const base::Error& err) {
  logRequestFailure(ctx, component, operation, stage, requestID, sessionID, err);
  rsp.FailInvalidParams(err);
}

void logOperationFailure(const base::Context& ctx, std::string_view operation, std::string_view stage,
                         std::string_view requestID, std::string_view sessionID, std::string_view runID,
                         const base::Error& err) {
  logFailure(ctx, "run operation failed", "run", operation, stage, requestID, sessionID, runID, err);
}


// ---- Lease

Lease::Lease(PersistenceAdmission a) : binding_(std::move(a.Binding)) {
  if (a.Admitted && a.Release) {
    release_ = std::make_shared<loan>();
    release_->release = std::move(a.Release);
  }
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    binding_ = std::move(other.binding_);
    release_ = std::move(other.release_);
  }
  return *this;
}

void Lease::Release() {
  if (auto r = std::exchange(release_, nullptr)) r->Give();
}

std::function<void()> Lease::Releaser() const {
  if (!release_) return [] {};
  return [r = release_] { r->Give(); };
}

// ---- Table

base::Error Table::Handle(std::string_view method, Scope scope, Access access, Handler h) {
  if (!h) return base::Errorf("dispatch: nil handler for %s", std::string(method));
  auto [it, added] = routes_.try_emplace(std::string(method));
  if (!added) return base::Errorf("dispatch: method %s registered twice", std::string(method));
  it->second = dispatch::Route{std::string(method), scope, access, std::move(h)};
  return {};
}

base::Error Table::Override(std::string_view method, Handler h) {
  auto it = routes_.find(method);
  if (it == routes_.end()) return base::Errorf("override handler: unknown method %q", std::string(method));
  if (!h) return base::Errorf("override handler %s: nil handler", std::string(method));
  it->second.Handle = std::move(h);
  return {};
}

const Route* Table::Find(std::string_view method) const {
  auto it = routes_.find(method);
  return it == routes_.end() ? nullptr : &it->second;
}

void Table::rejectParams(const base::Context& ctx, const Request& req, Responder& rsp, const base::Error& err) {
  logs::WithContext(ctx)
      ->WithFields({"rpc_method", req.Method, "rpc_request_id", internal::diagnosticlog::SafeRequestID(req.ID),
                    "error_kind", internal::diagnosticlog::ErrorKind(err), "err",
                    internal::diagnosticlog::SafeError(err)})
      ->Warn("invalid params");
  rsp.FailInvalidParams(err);
}

}  // namespace quillo::core::dispatch
