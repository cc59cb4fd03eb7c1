#include "quillo/core/agent/session_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "adk/quillo-harness/agents/quilloperch/sessionstore/decode.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/agent/context_manager.h"
#include "quillo/core/agent/local_credential.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/idgen/idgen.h"

namespace quillo::core::agent {

namespace {

// fatalSessionFault ends the process: a context must never run without its id source.
[[noreturn]] void fatalSessionFault(const std::string& msg) {
  std::fprintf(stderr, "fatal: %s\n", msg.c_str());
  std::abort();
}

// storedUserInput is a stored user input: the turn under AgentInput (raw), or the turn itself.
struct storedUserInput {
  std::string AgentInput;
  static constexpr std::string_view kRecordName = "storedUserInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("AgentInput", s.AgentInput, base::record::Raw);
  }
};

// expertInfo is what an expert-info component's content names.
struct expertInfo {
  std::string ExpertID, Name;
  static constexpr std::string_view kRecordName = "expertInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("expert_id", s.ExpertID);
    v("name", s.Name);
  }
};

std::string componentTypeOf(const v3::Event& ev) {
  if (auto* s = v3::As<v3::ComponentStart>(&ev)) return s->Type;
  if (auto* c = v3::As<v3::ComponentContent>(&ev)) return c->Type;
  if (auto* e = v3::As<v3::ComponentEnd>(&ev)) return e->Type;
  return {};
}

runs::PythonWorkerSnapshot unavailableWorkerSnapshot() {
  runs::PythonWorkerSnapshot s;
  s.State = "unavailable";
  return s;
}

}  // namespace

// ---- construction and settings

namespace {
// localUser is the user of a session no account's user was set for: immutable, one for all of them.
const std::shared_ptr<const User>& localUser() {
  static const auto& user = *new std::shared_ptr<const User>(
      std::make_shared<const User>(User{.ID = "local_user", .Name = "Local User"}));
  return user;
}
}  // namespace

LocalSessionContext::LocalSessionContext(std::string sessionID,
                                         std::shared_ptr<idgen::MessageIDGenerator> ids, base::Context lifetime)
    : sessionID_(std::move(sessionID)),
      user_(localUser()),
      cred_(NewLocalCredential({.Language = "zh"})),
      messageIDs_(std::move(ids)),
      services_(std::make_unique<SessionServices>(*this, std::move(lifetime))) {}

LocalSessionContext::~LocalSessionContext() = default;

std::shared_ptr<LocalSessionContext> LocalSessionContext::New(std::string sessionID, base::Context lifetime) {
  auto ids = idgen::DefaultMessageIDGenerator();
  if (!ids) fatalSessionFault(base::Sprintf("initialize local session message IDs: %v", ids.error()));
  return std::shared_ptr<LocalSessionContext>(
      new LocalSessionContext(std::move(sessionID), std::move(*ids), std::move(lifetime)));
}

std::shared_ptr<LocalSessionContext> LocalSessionContext::NewWithIDs(
    std::string sessionID, std::shared_ptr<idgen::MessageIDGenerator> ids) {
  return std::shared_ptr<LocalSessionContext>(new LocalSessionContext(std::move(sessionID), std::move(ids)));
}

std::string LocalSessionContext::ClientType() const {
  std::shared_lock g(mu_);
  return clientType_;
}
void LocalSessionContext::SetClientType(std::string v) {
  std::unique_lock g(mu_);
  clientType_ = std::move(v);
}
std::string LocalSessionContext::Language() const {
  std::shared_lock g(mu_);
  return language_;
}
void LocalSessionContext::SetLanguage(std::string v) {
  std::unique_lock g(mu_);
  language_ = std::move(v);
}
std::string LocalSessionContext::Mode() const {
  std::shared_lock g(mu_);
  return mode_;
}
void LocalSessionContext::SetMode(std::string v) {
  std::unique_lock g(mu_);
  mode_ = std::move(v);
}
std::shared_ptr<const User> LocalSessionContext::CurrentUser() const {
  std::shared_lock g(mu_);
  return user_;
}
void LocalSessionContext::SetUser(std::shared_ptr<const User> u) {
  std::unique_lock g(mu_);
  user_ = std::move(u);
}
void LocalSessionContext::SetCredential(std::shared_ptr<const serverapi::Credential> c) {
  std::unique_lock g(mu_);
  cred_ = std::move(c);
}
void LocalSessionContext::SetAuthManager(std::shared_ptr<auth::AuthManager> m) {
  std::unique_lock g(mu_);
  authMgr_ = std::move(m);
}
std::shared_ptr<auth::AuthManager> LocalSessionContext::AuthManager() const {
  std::shared_lock g(mu_);
  return authMgr_;
}

std::shared_ptr<const serverapi::Credential> LocalSessionContext::GetCredential() const {
  std::shared_lock g(mu_);
  if (!authMgr_) return cred_;
  return NewLocalCredential({.Language = language_.empty() ? "zh" : language_, .Mgr = authMgr_});
}

std::vector<ConnectorInfo> LocalSessionContext::ConnectorInfos() const {
  std::shared_lock g(mu_);
  return connectorInfos_;
}
void LocalSessionContext::SetConnectorInfos(std::vector<ConnectorInfo> v) {
  std::unique_lock g(mu_);
  connectorInfos_ = std::move(v);
}

std::string LocalSessionContext::ID() const {
  if (!messageIDs_) fatalSessionFault("local session message ID generator is not initialized");
  auto id = messageIDs_->NewMessageID();
  if (!id) fatalSessionFault(base::Sprintf("generate local session message ID: %v", id.error()));
  return *id;
}

// ---- history

void LocalSessionContext::AddHistoryEvent(std::shared_ptr<const v3::Event> ev) {
  std::unique_lock g(mu_);
  added_.push_back(std::move(ev));
}

namespace {
using EventList = std::vector<std::shared_ptr<const v3::Event>>;

// reserveFor makes room for n elements, and an eighth more, when there is less: a session's
// history grows by a few events a run, and the doubling of a plain append would leave up to half
// of a long history's lists unused for the session's life.
template <class V>
void reserveFor(V& v, size_t n) {
  if (v.capacity() < n) v.reserve(n + n / 8);
}
}  // namespace

void LocalSessionContext::LoadHistory(const EventList& events, uint64_t lineage) {
  LoadSharedHistory(std::make_shared<const EventList>(events), lineage);
}

void LocalSessionContext::LoadSharedHistory(std::shared_ptr<const EventList> events, uint64_t lineage) {
  if (!events) events = std::make_shared<const EventList>();
  std::unique_lock g(mu_);
  // A history that goes on from the one held (the next run's read of a session) is looked at only
  // after it: the events of the last one loaded, when it is of its lineage, else those found the
  // same.
  size_t same = 0;
  const size_t upTo = std::min(historySizeLocked(), events->size());
  if (lineage != 0 && lineage == loadedLineage_ && loaded_ <= upTo) same = loaded_;
  while (same < upTo && historyAtLocked(same) == (*events)[same]) ++same;
  loadedLineage_ = lineage;
  loaded_ = events->size();
  // The list let go of is freed, when it is the last holder, after the lock.
  std::swap(loadedList_, events);
  added_.clear();
  historyKept_ = std::min(historyKept_, same);
  g.unlock();
}

base::Result<std::shared_ptr<const v3::Event>> internal::normalizeEvent(
    const std::shared_ptr<const v3::Event>& ev) {
  if (!ev) return std::shared_ptr<const v3::Event>();
  std::string body;
  if (auto* in = v3::As<v3::UserInput>(ev.get())) {
    body = in->JSON;
  } else {
    auto b = ev->MarshalJSON();
    if (!b) return std::unexpected(b.error());
    body = std::move(*b);
  }
  const std::string type = ev->EventType();
  if (auto err = base::json::Valid(body)) return std::unexpected(err);
  if (type == "user.input") {
    std::string_view input = body;
    const std::string_view kind = base::json::KindName(body);
    storedUserInput stored;
    if (kind == "object") {
      (void)base::record::Unmarshal(body, stored);  // a raw member takes any value
      if (!stored.AgentInput.empty()) input = stored.AgentInput;
    } else if (kind != "null") {
      // Only an object has an AgentInput key; anything else is the input as a whole.
      return std::unexpected(base::New(base::json::MismatchText("user.input", "object", kind)));
    }
    const std::string_view inputKind = base::json::KindName(input);
    if (inputKind == "null") return std::unexpected(base::New("user.input AgentInput must be a JSON object"));
    if (inputKind != "object")
      return std::unexpected(base::Errorf("user.input AgentInput must be a JSON object: %w",
                                          base::New(base::json::MismatchText("AgentInput", "object", inputKind))));
    // Written again as a map is: keys in order, numbers as the document holds them.
    auto doc = base::json::Parse(input);
    if (!doc) return std::unexpected(doc.error());
    return std::make_shared<const v3::UserInput>(base::json::Marshal(*doc));
  }
  // The session store's decoder rebuilds the record of every stored type the history knows.
  static constexpr std::string_view rebuilt[] = {"run.start",         "run.end",      "force.stop",
                                                 "turn.start",        "turn.end",     "component.start",
                                                 "component.content", "component.end"};
  if (std::find(std::begin(rebuilt), std::end(rebuilt), type) == std::end(rebuilt))
    return std::unexpected(base::Errorf("no factory for event type %q", type));
  return adk::quillo_harness::agents::quilloperch::sessionstore::DecodeEvent(type, body);
}

std::vector<std::shared_ptr<const v3::Event>> LocalSessionContext::HistoryMessages() const {
  return *SharedHistoryMessages();
}

std::shared_ptr<const EventList> LocalSessionContext::SharedHistoryMessages() const {
  std::lock_guard n(normalizedMu_);
  // The list given out is changed only while no reader holds it (a reader takes it under the
  // lock): else the change goes into a copy.
  size_t room = 0;  // what the list will hold
  auto out = [this, &room]() -> EventList& {
    if (normalizedOut_.use_count() > 1) {
      auto copy = std::make_shared<EventList>();
      reserveFor(*copy, std::max(room, normalizedOut_->size()));
      copy->assign(normalizedOut_->begin(), normalizedOut_->end());
      normalizedOut_ = std::move(copy);
    }
    return *normalizedOut_;
  };
  size_t same = 0;  // the events at the start that are those of the last question
  std::shared_ptr<const EventList> loaded;
  EventList added;  // few: only what was added after the last load
  {
    std::unique_lock g(mu_);
    loaded = loadedList_;
    added = added_;
    same = std::min({historyKept_, normalizedEnds_.size(), historySizeLocked()});
    historyKept_ = historySizeLocked();
  }
  const size_t total = loaded->size() + added.size();
  auto at = [&](size_t i) -> const std::shared_ptr<const v3::Event>& {
    return i < loaded->size() ? (*loaded)[i] : added[i - loaded->size()];
  };
  const bool grown = same == normalizedEnds_.size();
  normalizedEnds_.resize(same);
  identical_ = std::min(identical_, same);
  room = (same ? normalizedEnds_.back() : 0) + (total - same);
  // While every event so far stands for itself, what is given is the history's first events: the
  // loaded list, and no list of the context's own is kept.
  bool asLoaded = identical_ == same;
  if (asLoaded) {
    if (!normalizedOut_->empty()) normalizedOut_ = std::make_shared<EventList>();
  } else {
    const size_t keep = normalizedEnds_.back();
    if (normalizedOut_->size() != keep) out().resize(keep);
    if (normalizedOut_.use_count() == 1) reserveFor(*normalizedOut_, room);
  }
  reserveFor(normalizedEnds_, total);
  // The first n events become a list of the context's own.
  auto ownList = [&](size_t n) {
    asLoaded = false;
    auto list = std::make_shared<EventList>();
    reserveFor(*list, room);
    for (size_t i = 0; i < n; ++i) list->push_back(at(i));
    normalizedOut_ = std::move(list);
  };
  // Only the events of this history are kept: the map holds each event that does not stand for
  // itself (so that its address names it) with its normal form. A history that only grew keeps the
  // map and adds to it.
  decltype(normalized_) next;
  if (!grown) {
    for (size_t i = 0; i < same; ++i) {
      const auto& ev = at(i);
      if (auto it = normalized_.find(ev.get()); ev && it != normalized_.end()) next.insert(*it);
    }
  }
  auto& kept = grown ? normalized_ : next;
  for (size_t i = same; i < total; ++i) {
    const std::shared_ptr<const v3::Event>& ev = at(i);
    std::shared_ptr<const v3::Event> normal;
    if (ev) {
      if (auto it = normalized_.find(ev.get()); it != normalized_.end()) {
        normal = it->second.second;
      } else if (v3::ComponentKindOf(componentTypeOf(*ev)) != v3::ComponentKind::ExpertInfo) {
        // An event its body rebuilds as it is stands for itself: no second copy of it is kept.
        auto made = internal::normalizeEvent(ev);
        normal = made && *made && !v3::SameEvent(**made, *ev) ? *made : ev;
      }
      // One that stands for itself is not kept by the map either: a history given anew around it
      // (rare) rebuilds it again.
      if (normal != ev) kept.emplace(ev.get(), std::make_pair(ev, normal));
    }
    // An absent event is given as it is.
    if (asLoaded && normal == ev) {
      ++identical_;
      normalizedEnds_.push_back(uint32_t(i + 1));
      continue;
    }
    if (asLoaded) ownList(i);
    if (normal || !ev) out().push_back(std::move(normal));
    normalizedEnds_.push_back(uint32_t(normalizedOut_->size()));
  }
  if (!grown) normalized_ = std::move(next);
  if (asLoaded) {
    if (total == loaded->size()) return loaded;
    ownList(total);
  }
  return normalizedOut_;
}

std::string LocalSessionContext::ExpertDisplayName(const std::string& expertID) const {
  if (expertID.empty()) return {};
  v3::Value content;
  {
    std::shared_lock g(mu_);
    const v3::ComponentEnd* found = nullptr;
    for (size_t i = historySizeLocked(); i > 0 && !found; --i) {
      auto* end = v3::As<v3::ComponentEnd>(historyAtLocked(i - 1).get());
      if (end && v3::ComponentKindOf(end->Type) == v3::ComponentKind::ExpertInfo) found = end;
    }
    if (!found) return {};
    content = found->FullContent;
  }
  // Only an object's content names an expert.
  const auto* raw = std::get_if<v3::RawJSON>(&content);
  if (!raw || base::json::KindName(raw->Bytes) != "object") return {};
  auto info = base::record::Decode<expertInfo>(raw->Bytes);
  if (!info) return {};
  const std::string& id = info->ExpertID;
  const std::string& name = info->Name;
  if (id != expertID) return {};
  std::string trimmed(base::TrimSpace(name));
  if (trimmed.size() > 256 || trimmed.find_first_of("\r\n") != std::string::npos) return {};
  return trimmed;
}

// ---- operator

void LocalSessionContext::SetOperator(std::shared_ptr<SessionOperator> op) {
  std::unique_lock g(mu_);
  operator_ = std::move(op);
}

// ---- typed host operations

const adk::extagent::common::HostFamilies* LocalSessionContext::TypedExecutors() {
  auto o = op();
  return o && o->Typed() ? &families_.Families() : nullptr;
}

std::shared_ptr<SessionOperator> LocalSessionContext::op() const {
  std::shared_lock g(mu_);
  return operator_;
}

base::Result<std::unique_ptr<adk::extagent::common::Operation>> LocalSessionContext::NewOperation(
    const base::Context& ctx, const adk::extagent::common::OperationType& kind) {
  auto o = op();
  if (!o) return std::unexpected(base::Errorf("operator not configured: %s", kind));
  return o->NewOperation(ctx, kind);
}

void LocalSessionContext::SetOperatorGroupID(const std::string& id) {
  if (auto o = op()) o->SetGroupID(id);
}
void LocalSessionContext::PrepareHostRoads() {
  if (auto o = op()) o->PrepareHostRoads();
}
void LocalSessionContext::EndHostRoads() {
  if (auto o = op()) o->EndHostRoads();
}
void LocalSessionContext::SetBrowserPluginEnabled(bool enabled) {
  if (auto o = op()) o->SetBrowserPluginEnabled(enabled);
}
void LocalSessionContext::SetAppID(const std::string& id) {
  if (auto o = op()) o->SetAppID(id);
}
void LocalSessionContext::SetRunID(const std::string& runID) {
  services_->SourcedSearch().SetRunID(runID);
  SetOperatorGroupID(runID);
}
bool LocalSessionContext::CloseRun(const base::Context& ctx) {
  auto o = op();
  return o ? o->CloseRun(ctx) : false;
}
runs::PythonWorkerSnapshot LocalSessionContext::PythonWorkerSnapshotOf(runs::PythonChannel ch) {
  auto o = op();
  return o ? o->PythonWorkerSnapshotOf(ch) : unavailableWorkerSnapshot();
}
runs::PythonPingResult LocalSessionContext::TryPingPythonWorker(const base::Context& ctx,
                                                                runs::PythonChannel ch) {
  if (auto o = op()) return o->TryPingPythonWorker(ctx, ch);
  return {
      .Responded = false, .Skipped = true, .Reason = "unavailable", .Snapshot = unavailableWorkerSnapshot()};
}
runs::PythonIdleReapResult LocalSessionContext::ReapIdlePythonWorker(base::Time now, base::Duration idleLimit,
                                                                     runs::PythonChannel ch) {
  if (auto o = op()) return o->ReapIdlePythonWorker(now, idleLimit, ch);
  return {.Reaped = false, .Skipped = true, .Reason = "unavailable", .Snapshot = unavailableWorkerSnapshot()};
}
void LocalSessionContext::SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver observer) {
  if (auto o = op()) o->SetPythonWorkerLifecycleObserver(std::move(observer));
}
void LocalSessionContext::SetPythonWorkerRuntimeDiagnosticObserver(
    runs::RuntimeDiagnosticObserverFunc observer) {
  if (auto o = op()) o->SetPythonWorkerRuntimeDiagnosticObserver(std::move(observer));
}

// ---- documents, sandboxes, templates

base::Error LocalSessionContext::CreateSandBox(const base::Context&) {
  return base::New("sandbox not supported in local mode");
}
base::Error LocalSessionContext::CreateDocument(const base::Context&, const std::string&,
                                                const std::string&) {
  return base::New("CreateDocument not yet implemented in local mode");
}
base::Error LocalSessionContext::GetDocumentByID(const base::Context&, const std::string& id) {
  return base::Errorf("document %s not found", id);
}
base::Error LocalSessionContext::GetDocumentByFullname(const base::Context&, const std::string& fullname) {
  return base::Errorf("document %s not found", fullname);
}
std::vector<std::string> LocalSessionContext::ListDocuments(const base::Context&) { return {}; }
base::Error LocalSessionContext::GetTemplateById(const base::Context&, const std::string&) {
  return base::New("PPT templates not supported in local mode");
}
base::Result<std::string> LocalSessionContext::GetTemplatesSummaryJSON(const base::Context&,
                                                                       const std::vector<std::string>&) {
  return std::string("[]");
}
base::Result<std::string> LocalSessionContext::GetRecommendedTemplatesSummaryJSON(
    const base::Context&, const std::vector<std::string>&) {
  return std::string("[]");
}

// ---- closing

base::Error LocalSessionContext::CloseWithError() {
  std::call_once(closeOnce_, [this] {
    std::shared_ptr<SessionOperator> o;
    {
      std::unique_lock g(mu_);
      o = std::move(operator_);
      operator_ = nullptr;
    }
    base::Error err;
    std::vector<std::shared_ptr<TerminationHandle>> handles;
    if (o) {
      err = o->Close();
      handles = o->TerminationHandles(sessionID_);
    }
    std::unique_lock g(mu_);
    closeErr_ = err;
    for (auto& h : handles) unconfirmedTermination_.push_back(std::move(h));
  });
  std::shared_lock g(mu_);
  return closeErr_;
}

std::vector<std::shared_ptr<TerminationHandle>> LocalSessionContext::TerminationHandles() {
  std::unique_lock g(mu_);
  return std::exchange(unconfirmedTermination_, {});
}

}  // namespace quillo::core::agent
