// The dispatch table: every client method, its execution scope, whether it is allowed without a
// login, and its handler.
#include "base/fmt.h"
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

namespace {

using Member = void (MessageProcessor::*)(const base::Context&, const protocol::JSONRPCMessage&);

}  // namespace

void MessageProcessor::buildMethodTable() {
  struct row {
    std::string_view method;
    ScopeKind scope;
    bool anonymous;
    Member handler;
  };
  namespace p = protocol;
  const row rows[] = {
      {p::MethodInitialize, ScopeKind::Loop, true, &MessageProcessor::handleInitialize},
      {p::MethodSessionUnsubscribe, ScopeKind::Loop, false, &MessageProcessor::handleSessionUnsubscribe},
      {p::MethodConfigRead, ScopeKind::Config, false, &MessageProcessor::handleClientConfig},
      {p::MethodConfigWrite, ScopeKind::Config, false, &MessageProcessor::handleClientConfig},
      {p::MethodAccountLoginStart, ScopeKind::Account, true, &MessageProcessor::handleAccountLoginStart},
      {p::MethodAccountLogout, ScopeKind::Account, false, &MessageProcessor::handleAccountLogout},
      {p::MethodRunStart, ScopeKind::Session, false, &MessageProcessor::handleRunStart},
      {p::MethodRunSteer, ScopeKind::Session, false, &MessageProcessor::handleRunSteer},
      {p::MethodRunInterrupt, ScopeKind::Session, false, &MessageProcessor::handleRunInterrupt},
      {p::MethodSessionDelete, ScopeKind::Session, false, &MessageProcessor::handleSessionDelete},
      {p::MethodIMMemoryCompact, ScopeKind::Session, false, &MessageProcessor::handleIMMemoryCompact},
      {p::MethodSessionSubscribe, ScopeKind::Session, false, &MessageProcessor::handleSessionSubscribe},
      {p::MethodMemoryImportComplete, ScopeKind::Session, false,
       &MessageProcessor::handleMemoryImportComplete},
      {p::MethodSessionStart, ScopeKind::Unscoped, false, &MessageProcessor::handleSessionStart},
      {p::MethodSessionList, ScopeKind::Unscoped, false, &MessageProcessor::handleSessionList},
      {p::MethodSessionRead, ScopeKind::Unscoped, false, &MessageProcessor::handleSessionRead},
      {p::MethodSessionMessages, ScopeKind::Unscoped, false, &MessageProcessor::handleMessageList},
      {p::MethodSessionPin, ScopeKind::Unscoped, false, &MessageProcessor::handleSessionPin},
      {p::MethodConnectorCheck, ScopeKind::Unscoped, false, &MessageProcessor::handleConnectorCheck},
      {p::MethodModelList, ScopeKind::Unscoped, false, &MessageProcessor::handleModelList},
      {p::MethodModelRead, ScopeKind::Unscoped, false, &MessageProcessor::handleModelRead},
      {p::MethodModelTest, ScopeKind::Unscoped, false, &MessageProcessor::handleModelTest},
      {p::MethodModelCreate, ScopeKind::Unscoped, false, &MessageProcessor::handleModelCreate},
      {p::MethodModelUpdate, ScopeKind::Unscoped, false, &MessageProcessor::handleModelUpdate},
      {p::MethodModelDelete, ScopeKind::Unscoped, false, &MessageProcessor::handleModelDelete},
      {p::MethodClientOperationResult, ScopeKind::Unscoped, false,
       &MessageProcessor::handleClientOperationResult},
      {p::MethodAccountStatus, ScopeKind::Unscoped, true, &MessageProcessor::handleAccountStatus},
      {p::MethodSandboxAccountStatus, ScopeKind::Unscoped, true,
       &MessageProcessor::handleSandboxAccountStatus},
      {p::MethodSandboxAccountInstall, ScopeKind::Unscoped, true,
       &MessageProcessor::handleSandboxAccountInstall},
      {p::MethodSandboxAccountUninstall, ScopeKind::Unscoped, true,
       &MessageProcessor::handleSandboxAccountUninstall},
      {p::MethodProjectVersionPreview, ScopeKind::Unscoped, false, &MessageProcessor::handleProjectVersion},
  };
  for (const auto& r : rows) {
    Member m = r.handler;
    methods_.emplace(std::string(r.method),
                     MethodRoute{r.method, r.scope, r.anonymous,
                                 [m](MessageProcessor& self, const base::Context& ctx,
                                     const protocol::JSONRPCMessage& msg) { (self.*m)(ctx, msg); }});
  }
  for (auto& [method, handler] : runEventRoutes()) methods_.at(std::string(method)).Handler = std::move(handler);
  for (auto& [method, handler] : imCompactRoutes()) methods_.at(std::string(method)).Handler = std::move(handler);
}

const MethodRoute* MessageProcessor::route(std::string_view method) const {
  auto it = methods_.find(method);
  return it == methods_.end() ? nullptr : &it->second;
}

base::Error MessageProcessor::OverrideHandler(std::string_view method, RequestHandler handler) {
  auto it = methods_.find(method);
  if (it == methods_.end()) return base::Errorf("override handler: unknown method %q", std::string(method));
  if (!handler) return base::Errorf("override handler %s: nil handler", std::string(method));
  it->second.Handler = std::move(handler);
  return {};
}

}  // namespace quillo::core::processor
