#include "quillo/core/sessions/account_registry.h"

#include "base/fmt.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::sessions {

// One error value with the store, so that callers recognise either through wrapping.
const base::Error& ErrSessionNotFound = store::ErrSessionNotFound;
const base::Error ErrAccountGateClosed = base::New("account gate closed");
const base::Error ErrInvalidPersistenceTransition = base::New("invalid persistence binding transition");

RuntimeSessionRegistry::RuntimeSessionRegistry() : recorder_(std::make_shared<telemetry::NoopRecorder>()) {}

std::shared_ptr<Session> RuntimeSessionRegistry::Register(std::shared_ptr<Session> s) {
  std::unique_lock g(mu_);
  auto [it, inserted] = sessions_.try_emplace(s->SessionID, s);
  return it->second;
}

base::Result<std::shared_ptr<Session>> RuntimeSessionRegistry::Get(const std::string& sessionID) const {
  std::shared_lock g(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::unexpected(base::Errorf("%w: %s", ErrSessionNotFound, sessionID));
  return it->second;
}

void RuntimeSessionRegistry::Evict(const std::string& sessionID) {
  std::unique_lock g(mu_);
  sessions_.erase(sessionID);
}

void RuntimeSessionRegistry::Clear() {
  std::unique_lock g(mu_);
  sessions_.clear();
}

size_t RuntimeSessionRegistry::Len() const {
  std::shared_lock g(mu_);
  return sessions_.size();
}

void RuntimeSessionRegistry::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> rec) {
  if (!rec) rec = std::make_shared<telemetry::NoopRecorder>();
  std::unique_lock g(mu_);
  recorder_ = std::move(rec);
}

std::shared_ptr<telemetry::Recorder> RuntimeSessionRegistry::TelemetryRecorder() const {
  std::shared_lock g(mu_);
  return recorder_;
}

AccountRegistry::AccountRegistry(std::shared_ptr<RuntimeSessionRegistry> sessions,
                                 std::shared_ptr<ConversationStore> legacy)
    : sessions_(std::move(sessions)), legacy_(std::move(legacy)) {}

std::string AccountRegistry::readinessLocked() const {
  switch (gate_) {
    case GateState::None:
    case GateState::Retired:
    case GateState::Empty:
      return std::string(ReadinessUnbound);
    case GateState::Failed:
      return std::string(ReadinessTransitionFailed);
    case GateState::Transitioning:
      return std::string(ReadinessBinding);
    case GateState::Bound:
      if (!binding_) return std::string(ReadinessUnbound);
      return std::string(binding_->Invalid ? ReadinessTransitionFailed : ReadinessBound);
  }
  return std::string(ReadinessUnbound);
}

std::string AccountRegistry::Readiness() const {
  std::lock_guard g(mu_);
  return readinessLocked();
}

std::shared_ptr<ConversationStore> AccountRegistry::CurrentConversationStore() const {
  std::lock_guard g(mu_);
  if (gate_ == GateState::None) return legacy_;
  return binding_ ? binding_->Store : nullptr;
}

std::tuple<std::shared_ptr<const Binding>, std::function<void()>, std::string> AccountRegistry::Borrow() {
  std::lock_guard g(mu_);
  if (gate_ != GateState::Bound || !binding_ || binding_->Invalid)
    return {nullptr, nullptr, readinessLocked()};
  ++loans_;
  auto released = std::make_shared<std::once_flag>();
  std::function<void()> release = [this, released] {
    std::call_once(*released, [this] {
      std::lock_guard g2(mu_);
      if (--loans_ == 0) quiet_.notify_all();
    });
  };
  return {binding_, std::move(release), std::string(ReadinessBound)};
}

base::Error AccountRegistry::CloseGate() {
  std::shared_ptr<RuntimeSessionRegistry> clear;
  {
    std::lock_guard g(mu_);
    if (gate_ == GateState::Retired || gate_ == GateState::Failed || gate_ == GateState::Transitioning) {
      return ErrAccountGateClosed;
    }
    gate_ = GateState::Transitioning;
    if (!binding_) {
      legacy_.reset();
      clear = sessions_;
    }
  }
  if (clear) clear->Clear();
  return {};
}

base::Error AccountRegistry::Install(std::shared_ptr<ConversationStore> store, AccountIdentity account) {
  std::lock_guard g(mu_);
  if (gate_ == GateState::Retired) return base::Errorf("%w: install after retirement", ErrAccountGateClosed);
  if (gate_ != GateState::Transitioning || binding_ || legacy_) {
    return base::Errorf("%w: install requires an empty binding transition", ErrAccountGateClosed);
  }
  auto b = std::make_shared<Binding>();
  b->Store = std::move(store);
  b->Account = std::move(account);
  b->Generation = ++generation_;
  binding_ = std::move(b);
  gate_ = GateState::Bound;
  return {};
}

base::Error AccountRegistry::Fail() {
  std::lock_guard g(mu_);
  if (gate_ != GateState::Transitioning) {
    return base::Errorf("%w: failure requires binding state", ErrInvalidPersistenceTransition);
  }
  gate_ = GateState::Failed;
  return {};
}

base::Error AccountRegistry::Detach() {
  {
    std::lock_guard g(mu_);
    if (gate_ == GateState::Retired) return {};
    if (gate_ == GateState::Bound && binding_) {
      return base::Errorf("%w: detach requires closed admission", ErrInvalidPersistenceTransition);
    }
    gate_ = GateState::Empty;
    binding_.reset();
  }
  if (sessions_) sessions_->Clear();
  return {};
}

void AccountRegistry::WaitQuiescent() {
  std::unique_lock g(mu_);
  quiet_.wait(g, [&] { return loans_ == 0; });
}

void AccountRegistry::RetireForShutdown() {
  std::lock_guard g(mu_);
  gate_ = GateState::Retired;
}

base::Error AccountRegistry::Close() {
  std::shared_ptr<ConversationStore> store;
  {
    std::lock_guard g(mu_);
    store = binding_ ? binding_->Store : legacy_;
  }
  if (!store) return {};
  return store->Close();
}

int64_t AccountRegistry::Loans() const {
  std::lock_guard g(mu_);
  return loans_;
}

}  // namespace quillo::core::sessions
