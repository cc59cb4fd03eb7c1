// LocalSessionContext is one conversation session as the agent runtime sees it on this machine:
// who and where the session is (client type, language, mode, user, credential), its agent-UI
// history, fresh message ids, the host operations of its operator, its two Python workers, and
// the one close of its host resources.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adk/extagent/hostops/host_operations.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/store/binding/types.h"
#include "quillo/core/toolruntime/session_parts.h"
#include "quillo/core/toolruntime/supervisor.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::auth {
class AuthManager;
}
namespace quillo::core::idgen {
class MessageIDGenerator;
}

namespace quillo::core::agent {

namespace v3 = ::rer_over::ollmagent::agui::v3;

// User is the signed-in user of a session.
struct User {
  std::string ID;
  std::string Name;
  std::string CorpIDValue;  // the company id; empty for none
  // CorpID is the company id, "0" when there is none.
  std::string CorpID() const { return CorpIDValue.empty() ? "0" : CorpIDValue; }
};

// ConnectorInfo is one connector offered to the session's runs.
struct ConnectorInfo {
  std::string ID, Name, Type, Kind, Description;
  friend bool operator==(const ConnectorInfo&, const ConnectorInfo&) = default;
};

// ExpertInfoComponentType is the expert-info component, never shown to the model.
inline constexpr std::string_view ExpertInfoComponentType =
    rer_over::ollmagent::agui::v3::ComponentTypeText(rer_over::ollmagent::agui::v3::ComponentKind::ExpertInfo);

// TerminationHandle finishes the end of a process whose end was not confirmed: the one cleanup
// handle the account's runtime, stores and session contexts hand out.
using TerminationHandle = store::binding::CleanupHandle;

// SessionOperator is what the context needs of the session's operator (LocalOperator in the
// server; a fake in tests). It is safe for use from several tasks.
class SessionOperator {
 public:
  virtual ~SessionOperator() = default;
  virtual base::Result<std::unique_ptr<adk::extagent::common::Operation>> NewOperation(
      const base::Context& ctx, const adk::extagent::common::OperationType& kind) = 0;
  virtual void SetGroupID(const std::string& id) = 0;
  virtual void SetBrowserPluginEnabled(bool enabled) = 0;
  virtual void SetAppID(const std::string& id) = 0;
  // CloseRun ends the run's browser sessions under ctx.
  virtual bool CloseRun(const base::Context& ctx) = 0;
  virtual runs::PythonWorkerSnapshot PythonWorkerSnapshotOf(runs::PythonChannel ch) = 0;
  virtual runs::PythonPingResult TryPingPythonWorker(const base::Context& ctx, runs::PythonChannel ch) = 0;
  virtual runs::PythonIdleReapResult ReapIdlePythonWorker(base::Time now, base::Duration idleLimit,
                                                          runs::PythonChannel ch) = 0;
  virtual void SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver observer) = 0;
  virtual void SetPythonWorkerRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc observer) = 0;
  virtual base::Error Close() = 0;
  // PrepareHostRoads begins, in the background, what the operator's host roads act through (the
  // session's confined file helper); it returns at once.
  virtual void PrepareHostRoads() {}
  // EndHostRoads ends what PrepareHostRoads began; the next PrepareHostRoads or request begins it again.
  virtual void EndHostRoads() {}
  // The operator's typed executors, by family; null when it offers none (its operations then go
  // through NewOperation).
  virtual adk::extagent::common::FileExecutor* Files() { return nullptr; }
  virtual adk::extagent::common::ShellExecutor* Shell() { return nullptr; }
  virtual adk::extagent::common::PythonCodeExecutor* Python() { return nullptr; }
  virtual adk::extagent::common::ClientRequestExecutor* ClientRequests() { return nullptr; }
  virtual adk::extagent::common::ConnectorExecutor* Connectors() { return nullptr; }
  virtual adk::extagent::common::SkillsExecutor* Skills() { return nullptr; }
  // Typed reports whether the operator offers typed executors, without asking for one (an
  // operator that makes its parts on first use makes nothing for the answer).
  virtual bool Typed() { return Files() != nullptr; }
  // TerminationHandles hands out, once, the handles of processes whose end Close could not confirm.
  virtual std::vector<std::shared_ptr<TerminationHandle>> TerminationHandles(
      const std::string& sessionID) = 0;
};

class LocalSessionContext;
class SessionServices;

// SessionFamilies run typed host operations on the operator the session holds at each call (a
// session's operator can be replaced or dropped while an agent holds its host): every family the
// operator offers, each operation on the operator's executor of its family.
class SessionFamilies final {
 public:
  explicit SessionFamilies(const LocalSessionContext& session) : session_(session) {}
  SessionFamilies(const SessionFamilies&) = delete;
  SessionFamilies& operator=(const SessionFamilies&) = delete;

  // Families are the executors of the families, one object each.
  const adk::extagent::common::HostFamilies& Families() const { return adapters_.Families(); }
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& req);

 private:
  const LocalSessionContext& session_;
  adk::extagent::common::FamilyAdapters<SessionFamilies> adapters_{*this};
};

// The session context is also the parts of the session's runtime the run engine asks directly:
// its Python workers, its history and what a run tells its operator.
class LocalSessionContext : public runs::PythonWorkerSupervised,
                            public runs::SessionHistoryReader,
                            public runs::SessionRunControls {
 public:
  // TypedExecutors: the session's typed host operations, or null while its operator offers none.
  const adk::extagent::common::HostFamilies* TypedExecutors();
  // NewLocalSessionContext makes a context with the defaults; a message-id generator that cannot
  // be set up is fatal. lifetime bounds the calls of its services that no caller's context reaches
  // (the session runner's).
  static std::shared_ptr<LocalSessionContext> New(std::string sessionID, base::Context lifetime = {});
  // NewWithIDs uses the given generator (tests).
  static std::shared_ptr<LocalSessionContext> NewWithIDs(std::string sessionID,
                                                         std::shared_ptr<idgen::MessageIDGenerator> ids);
  ~LocalSessionContext() override;

  // Services are the host's capabilities of the session, each a part of its own
  // (context_manager.h): the session context owns them and hands them out.
  SessionServices& Services() const { return *services_; }

  const std::string& SessionID() const { return sessionID_; }
  std::string SourceType() const { return "local"; }
  std::string ClientType() const;
  void SetClientType(std::string v);
  std::string Language() const;
  void SetLanguage(std::string v);
  std::string Mode() const;
  void SetMode(std::string v);
  std::shared_ptr<const User> CurrentUser() const;
  void SetUser(std::shared_ptr<const User> u);
  void SetCredential(std::shared_ptr<const serverapi::Credential> c);
  void SetAuthManager(std::shared_ptr<auth::AuthManager> m);
  std::shared_ptr<auth::AuthManager> AuthManager() const;
  // GetCredential: with an auth manager a new credential over it on every call (the current
  // language, "zh" when empty); otherwise the stored one.
  std::shared_ptr<const serverapi::Credential> GetCredential() const;
  std::vector<ConnectorInfo> ConnectorInfos() const;
  void SetConnectorInfos(std::vector<ConnectorInfo> v);
  // ID is a new message id on every call.
  std::string ID() const;

  void AddHistoryEvent(std::shared_ptr<const v3::Event> ev);
  // LoadHistory replaces the history with events. A history of the lineage (not 0) of the one
  // loaded before begins with that one's events: only the events after them are looked at.
  void LoadHistory(const std::vector<std::shared_ptr<const v3::Event>>& events, uint64_t lineage = 0);
  // LoadSharedHistory is LoadHistory of a list its maker shares and never changes: the context
  // holds that list instead of a copy of it (null is an empty history).
  void LoadSharedHistory(std::shared_ptr<const std::vector<std::shared_ptr<const v3::Event>>> events,
                         uint64_t lineage = 0);
  // HistoryMessages is the history without expert-info components, each event rebuilt from its
  // body where it can be (an event that cannot is kept as stored).
  std::vector<std::shared_ptr<const v3::Event>> HistoryMessages() const override;
  // SharedHistoryMessages is HistoryMessages as the one list its readers share (never null): the
  // loaded list itself while every event of the history stands for itself and none was added,
  // else a list of the context's own, changed in place while no one holds it, else made anew.
  std::shared_ptr<const std::vector<std::shared_ptr<const v3::Event>>> SharedHistoryMessages() const override;
  // ExpertDisplayName is the name the newest expert-info component shows for expertID, "" when
  // that component names another expert or the name is unusable.
  std::string ExpertDisplayName(const std::string& expertID) const override;

  void SetOperator(std::shared_ptr<SessionOperator> op);
  base::Result<std::unique_ptr<adk::extagent::common::Operation>> NewOperation(
      const base::Context& ctx, const adk::extagent::common::OperationType& kind);
  void SetOperatorGroupID(const std::string& id);
  // PrepareHostRoads asks the operator, when there is one, to begin what its host roads act
  // through.
  void PrepareHostRoads();
  // EndHostRoads asks the operator, when there is one, to end what PrepareHostRoads began.
  void EndHostRoads();
  // The run's settings, passed on to the operator when there is one.
  void SetBrowserPluginEnabled(bool enabled) override;
  void SetAppID(const std::string& id) override;
  // SetRunID names the current run: the group id of the operator's operations, and the run the
  // data-source flags are asked for.
  void SetRunID(const std::string& runID) override;
  bool CloseRun(const base::Context& ctx) override;
  // The Python workers are the operator's ("unavailable" without one).
  runs::PythonWorkerSnapshot PythonWorkerSnapshotOf(runs::PythonChannel ch) override;
  runs::PythonPingResult TryPingPythonWorker(const base::Context& ctx, runs::PythonChannel ch) override;
  runs::PythonIdleReapResult ReapIdlePythonWorker(base::Time now, base::Duration idleLimit,
                                                  runs::PythonChannel ch) override;
  void SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver observer) override;
  void SetPythonWorkerRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc observer);

  // Documents, sandboxes and templates: the local session offers none.
  base::Error CreateSandBox(const base::Context& ctx);
  base::Error CreateDocument(const base::Context& ctx, const std::string& name, const std::string& origin);
  base::Error GetDocumentByID(const base::Context& ctx, const std::string& id);
  base::Error GetDocumentByFullname(const base::Context& ctx, const std::string& fullname);
  std::vector<std::string> ListDocuments(const base::Context& ctx);
  virtual base::Error GetTemplateById(const base::Context& ctx, const std::string& id);
  virtual base::Result<std::string> GetTemplatesSummaryJSON(const base::Context& ctx,
                                                            const std::vector<std::string>& excludedFields);
  virtual base::Result<std::string> GetRecommendedTemplatesSummaryJSON(
      const base::Context& ctx, const std::vector<std::string>& excludedFields);

  // CloseWithError closes the operator once; every call returns that close's error.
  base::Error CloseWithError();
  void Close() { (void)CloseWithError(); }  // the error is CloseWithError's to report
  // TerminationHandles hands out the unconfirmed terminations once.
  std::vector<std::shared_ptr<TerminationHandle>> TerminationHandles() override;

 protected:
  LocalSessionContext(std::string sessionID, std::shared_ptr<idgen::MessageIDGenerator> ids,
                      base::Context lifetime = {});

 private:
  friend class SessionFamilies;
  std::shared_ptr<SessionOperator> op() const;

  SessionFamilies families_{*this};
  const std::string sessionID_;
  mutable std::shared_mutex mu_;
  std::string clientType_ = "quillo_perch";
  std::string language_ = "zh";
  std::string mode_ = "normal";
  std::shared_ptr<const User> user_;
  std::shared_ptr<const serverapi::Credential> cred_;
  std::shared_ptr<auth::AuthManager> authMgr_;
  // The history is the list last loaded (shared with the read that made it, never changed), then
  // the events added since (guarded by mu_).
  std::shared_ptr<const std::vector<std::shared_ptr<const v3::Event>>> loadedList_ =
      std::make_shared<const std::vector<std::shared_ptr<const v3::Event>>>();
  std::vector<std::shared_ptr<const v3::Event>> added_;
  size_t historySizeLocked() const { return loadedList_->size() + added_.size(); }
  const std::shared_ptr<const v3::Event>& historyAtLocked(size_t i) const {
    return i < loadedList_->size() ? (*loadedList_)[i] : added_[i - loadedList_->size()];
  }
  // historyKept_ is how many events at the start of the history are still those the last question of
  // HistoryMessages was given: a load lowers it to where it changed the history, an added event
  // leaves it as it is (guarded by mu_).
  mutable size_t historyKept_ = 0;
  // The lineage of the history last loaded and its events, with which the history begins (guarded by
  // mu_).
  uint64_t loadedLineage_ = 0;
  size_t loaded_ = 0;
  // normalized_ is what HistoryMessages made of each event it was last given (null: left out),
  // by the event, which no one changes, for the events that do not stand for themselves (those
  // are handed out as they are): a run asks for the history more than once, and the runs
  // of a session load mostly the events of the run before. normalizedOut_ is what it gave,
  // normalizedEnds_[i] how much of it the first i+1 of the events it was given gave: the next
  // question normalizes only what follows the events at the start of the history that are still
  // those (the store loads the same shared events for what did not change; an end fits 32 bits,
  // a history's events being far fewer). normalizedMu_ guards these, and is taken before mu_.
  mutable std::mutex normalizedMu_;
  mutable std::unordered_map<const v3::Event*, std::pair<std::shared_ptr<const v3::Event>,
                                                         std::shared_ptr<const v3::Event>>>
      normalized_;
  mutable std::shared_ptr<std::vector<std::shared_ptr<const v3::Event>>> normalizedOut_ =
      std::make_shared<std::vector<std::shared_ptr<const v3::Event>>>();
  mutable std::vector<uint32_t> normalizedEnds_;
  // identical_ is how many events at the start of the history the last question handed out as
  // they are, none left out (normalizedEnds_[i] is i+1 below it): while those are all it went
  // over, what it gives is the history's first events, and normalizedOut_ is not filled.
  mutable size_t identical_ = 0;
  std::shared_ptr<SessionOperator> operator_;
  std::vector<ConnectorInfo> connectorInfos_;
  const std::shared_ptr<idgen::MessageIDGenerator> messageIDs_;
  std::once_flag closeOnce_;
  base::Error closeErr_;
  std::vector<std::shared_ptr<TerminationHandle>> unconfirmedTermination_;
  // Last: its parts hold the session.
  const std::unique_ptr<SessionServices> services_;
};

namespace internal {
template <class Family>
Family* familyOf(SessionOperator& o) {
  namespace ec = adk::extagent::common;
  if constexpr (std::is_same_v<Family, ec::FileExecutor>) return o.Files();
  else if constexpr (std::is_same_v<Family, ec::ShellExecutor>) return o.Shell();
  else if constexpr (std::is_same_v<Family, ec::PythonCodeExecutor>) return o.Python();
  else if constexpr (std::is_same_v<Family, ec::SkillsExecutor>) return o.Skills();
  else if constexpr (std::is_same_v<Family, ec::ConnectorExecutor>) return o.Connectors();
  else return o.ClientRequests();
}
}  // namespace internal

template <class Op>
base::Result<typename Op::Result> SessionFamilies::Do(const base::Context& ctx, const typename Op::Request& req) {
  // The operator stays alive for the whole call, even if the session drops it meanwhile.
  auto o = session_.op();
  auto* family = o ? internal::familyOf<typename Op::Family>(*o) : nullptr;
  if (!family) return std::unexpected(base::Errorf("operator not configured: %s", Op::Kind));
  return adk::extagent::common::Run<Op>(*family, ctx, req);
}

namespace internal {
// normalizeEvent rebuilds one stored event from its body.
base::Result<std::shared_ptr<const v3::Event>> normalizeEvent(const std::shared_ptr<const v3::Event>& ev);
}  // namespace internal

}  // namespace quillo::core::agent
