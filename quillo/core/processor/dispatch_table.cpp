// The dispatch table: every client method, its execution scope, whether it is allowed without a
// login, and its handler.
#include "base/fmt.h"
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

namespace {

using Member = void (MessageProcessor::*)(const base::Context&, const dispatch::Request&, dispatch::Responder);
using Free = void (*)(MessageProcessor&, const base::Context&, const dispatch::Request&, dispatch::Responder);

// notImplemented answers the methods whose work has not landed: -32601 "NoImpl".
void notImplemented(MessageProcessor&, const base::Context&, const dispatch::Request&, dispatch::Responder rsp) {
  rsp.FailCode(internal::errors::CodeMethodNotFound);
}

}  // namespace

void MessageProcessor::buildMethodTable() {
  using dispatch::Access;
  using dispatch::Scope;
  struct row {
    std::string_view method;
    Scope scope;
    Access access;
    Member member;
    Free free;
  };
  namespace p = protocol;
  const row rows[] = {
      {p::MethodInitialize, Scope::Loop, Access::Anonymous, &MessageProcessor::handleInitialize, nullptr},
      {p::MethodSessionUnsubscribe, Scope::Loop, Access::LoggedIn, nullptr, notImplemented},
      {p::MethodConfigRead, Scope::Config, Access::LoggedIn, nullptr, notImplemented},
      {p::MethodConfigWrite, Scope::Config, Access::LoggedIn, nullptr, notImplemented},
      {p::MethodAccountLoginStart, Scope::Account, Access::Anonymous, &MessageProcessor::handleAccountLoginStart, nullptr},
      {p::MethodAccountLogout, Scope::Account, Access::LoggedIn, &MessageProcessor::handleAccountLogout, nullptr},
      {p::MethodRunStart, Scope::Session, Access::LoggedIn, &MessageProcessor::handleRunStart, nullptr},
      {p::MethodRunSteer, Scope::Session, Access::LoggedIn, nullptr, serveRunSteer},
      {p::MethodRunInterrupt, Scope::Session, Access::LoggedIn, nullptr, serveRunInterrupt},
      {p::MethodSessionDelete, Scope::Session, Access::LoggedIn, &MessageProcessor::handleSessionDelete, nullptr},
      {p::MethodIMMemoryCompact, Scope::Session, Access::LoggedIn, nullptr, serveIMMemoryCompact},
      {p::MethodSessionSubscribe, Scope::Session, Access::LoggedIn, nullptr, notImplemented},
      {p::MethodMemoryImportComplete, Scope::Session, Access::LoggedIn, nullptr, notImplemented},
      {p::MethodSessionStart, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleSessionStart, nullptr},
      {p::MethodSessionList, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleSessionList, nullptr},
      {p::MethodSessionRead, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleSessionRead, nullptr},
      {p::MethodSessionMessages, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleMessageList, nullptr},
      {p::MethodSessionPin, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleSessionPin, nullptr},
      {p::MethodConnectorCheck, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleConnectorCheck, nullptr},
      {p::MethodModelList, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleModelList, nullptr},
      {p::MethodModelRead, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleModelRead, nullptr},
      {p::MethodModelTest, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleModelTest, nullptr},
      {p::MethodModelCreate, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleModelCreate, nullptr},
      {p::MethodModelUpdate, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleModelUpdate, nullptr},
      {p::MethodModelDelete, Scope::Unscoped, Access::LoggedIn, &MessageProcessor::handleModelDelete, nullptr},
      {p::MethodClientOperationResult, Scope::Unscoped, Access::LoggedIn,
       &MessageProcessor::handleClientOperationResult, nullptr},
      {p::MethodAccountStatus, Scope::Unscoped, Access::Anonymous, &MessageProcessor::handleAccountStatus, nullptr},
      {p::MethodSandboxAccountStatus, Scope::Unscoped, Access::Anonymous,
       nullptr, notImplemented},
      {p::MethodSandboxAccountInstall, Scope::Unscoped, Access::Anonymous,
       nullptr, notImplemented},
      {p::MethodSandboxAccountUninstall, Scope::Unscoped, Access::Anonymous,
       nullptr, notImplemented},
      {p::MethodProjectVersionPreview, Scope::Unscoped, Access::LoggedIn, nullptr, notImplemented},
  };
  // The handlers run while the processor lives: every task that calls one holds it.
  for (const auto& r : rows) {
    dispatch::Handler h;
    if (r.member) {
      h = [this, m = r.member](const base::Context& ctx, const dispatch::Request& req, dispatch::Responder rsp) {
        (this->*m)(ctx, req, std::move(rsp));
      };
    } else {
      h = [this, f = r.free](const base::Context& ctx, const dispatch::Request& req, dispatch::Responder rsp) {
        f(*this, ctx, req, std::move(rsp));
      };
    }
    if (base::Error err = methods_.Handle(r.method, r.scope, r.access, std::move(h))) std::abort();
  }
}

base::Error MessageProcessor::OverrideHandler(std::string_view method, RequestHandler handler) {
  return methods_.Override(method, std::move(handler));
}

}  // namespace quillo::core::processor
