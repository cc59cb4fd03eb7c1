#include "adk/extagent/common/shared_state.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::common {

base::Error PromptGuardState::RecallError() const {
  if (!Triggered) return {};
  return base::Errorf("recall: %s", Reason);
}

base::Error RecallError(const PromptGuardState* s) { return s ? s->RecallError() : base::Error(); }

void StreamingCompQueue::Push(ComponentPtr c) {
  std::lock_guard l(mu_);
  items_.push_back(std::move(c));
}

StreamingCompQueue::ComponentPtr StreamingCompQueue::Last() const {
  std::lock_guard l(mu_);
  return items_.empty() ? nullptr : items_.back();
}

StreamingCompQueue::ComponentPtr StreamingCompQueue::PopHead() {
  std::lock_guard l(mu_);
  if (items_.empty()) return nullptr;
  ComponentPtr head = std::move(items_.front());
  items_.erase(items_.begin());
  return head;
}

void StreamingCompQueue::Clear() {
  std::vector<ComponentPtr> dropped;
  {
    std::lock_guard l(mu_);
    dropped.swap(items_);
  }
}

void MemoryState::Remember(std::string_view key, int64_t version) {
  std::lock_guard l(mu_);
  auto it = versions_.find(key);
  if (it == versions_.end()) {
    versions_.emplace(std::string(key), version);
  } else {
    it->second = version;
  }
}

std::optional<int64_t> MemoryState::Version(std::string_view key) const {
  std::lock_guard l(mu_);
  auto it = versions_.find(key);
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

void MemoryState::Forget(std::string_view key) {
  std::lock_guard l(mu_);
  if (auto it = versions_.find(key); it != versions_.end()) versions_.erase(it);
}

std::shared_ptr<MemoryState> NewMemoryState() { return std::make_shared<MemoryState>(); }

void Remember(MemoryState* s, std::string_view key, int64_t version) {
  if (s) s->Remember(key, version);
}

std::optional<int64_t> Version(const MemoryState* s, std::string_view key) {
  return s ? s->Version(key) : std::nullopt;
}

void Forget(MemoryState* s, std::string_view key) {
  if (s) s->Forget(key);
}

const std::vector<std::string>& ValidMemoryKinds() {
  static const std::vector<std::string> kinds{std::string(MemoryKindUser)};
  return kinds;
}

base::Result<std::string> ParseMemoryKind(std::string_view kind) {
  std::string normalized = base::ToLower(base::TrimSpace(kind));
  for (const auto& valid : ValidMemoryKinds()) {
    if (normalized == valid) return normalized;
  }
  return std::unexpected(
      base::Errorf("无效的 kind %q，合法值: %s", kind, base::Join(ValidMemoryKinds(), ", ")));
}

const base::Error ErrMemoryNotFound = base::New("memory not found");
const base::Error ErrMemoryVersionConflict = base::New("memory version conflict");

int64_t ResolveCoreMemoryCharLimit(int64_t limit) { return limit > 0 ? limit : DefaultCoreMemoryCharLimit; }

bool SharedState::TryMarkImageEditEmitted(const std::string& taskID) {
  if (taskID.empty()) return true;
  std::lock_guard lock(imageEditEmittedMu_);
  if (!imageEditEmitted_) imageEditEmitted_.emplace();
  return imageEditEmitted_->insert(taskID).second;
}

bool SharedState::ConsumeCdReminder(int64_t count) {
  if (count <= 0) return false;
  return CdCommandCount.fetch_add(count) == 0;
}

bool TryMarkImageEditEmitted(SharedState* state, const std::string& taskID) {
  return state == nullptr || state->TryMarkImageEditEmitted(taskID);
}

bool ConsumeCdReminder(SharedState* state, int64_t count) {
  return state != nullptr && state->ConsumeCdReminder(count);
}

}  // namespace adk::extagent::common
