#include "quillo/core/methods/projects/lifecycle.h"

#include <memory>

namespace quillo::core::methods::projects {

std::pair<base::Context, std::function<void()>> projectPreviewLifecycle::begin(const base::Context& parent,
                                                                               const std::string& connection) {
  std::lock_guard g(mu_);
  auto [ctx, cancel] = base::WithCancel(parent);
  if (closed_ || paused_ > 0 || accountClosed_ || disconnected_.contains(connection)) {
    cancel();
    return {ctx, [] {}};
  }
  const uint64_t id = ++next_;
  tasks_.emplace(id, projectPreviewTask{connection, cancel});
  return {ctx, [this, id, cancel] {
            // The context goes first, outside the lock: a release never waits on a cancel.
            cancel();
            std::lock_guard g2(mu_);
            tasks_.erase(id);
          }};
}

void projectPreviewLifecycle::disconnect(const std::string& connection) {
  std::lock_guard g(mu_);
  disconnected_[connection] = true;
  for (auto& [id, t] : tasks_) {
    if (t.connection == connection) t.cancel();
  }
}

std::function<void()> projectPreviewLifecycle::pause() {
  std::lock_guard g(mu_);
  ++paused_;
  cancelAllLocked();
  // A resume called twice by mistake must not reopen what another pause still holds.
  auto once = std::make_shared<std::once_flag>();
  return [this, once] {
    std::call_once(*once, [this] {
      std::lock_guard g2(mu_);
      --paused_;
    });
  };
}

void projectPreviewLifecycle::account(bool active) {
  std::lock_guard g(mu_);
  accountClosed_ = !active;
  if (!active) cancelAllLocked();
}

void projectPreviewLifecycle::close() {
  std::lock_guard g(mu_);
  closed_ = true;
  cancelAllLocked();
}

size_t projectPreviewLifecycle::running() const {
  std::lock_guard g(mu_);
  return tasks_.size();
}

void projectPreviewLifecycle::cancelAllLocked() {
  for (auto& [id, t] : tasks_) t.cancel();
}

}  // namespace quillo::core::methods::projects
