// The previews in progress: the request processor stops them when their client connection goes,
// while an account transition, a login or a logout is under way, and at its close, and refuses new
// ones meanwhile. Stopping a preview cancels its request context; the preview notices, kills its
// tool and answers that it was cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"

namespace quillo::core::methods::projects {

class projectPreviewLifecycle {
 public:
  // begin derives the context a preview runs under from parent, and the release its runner calls
  // once the preview has returned. A preview that may not start now gets a context already
  // cancelled and a release that does nothing.
  std::pair<base::Context, std::function<void()>> begin(const base::Context& parent, const std::string& connection);
  // disconnect cancels the previews of a connection that has gone and refuses its later ones.
  void disconnect(const std::string& connection);
  // pause cancels every preview and refuses new ones until the returned resume is called (once);
  // pauses nest.
  std::function<void()> pause();
  // account closes (false: every preview cancelled) or reopens (true) admission for the account.
  void account(bool active);
  // close cancels every preview and refuses new ones for good.
  void close();

  // running is the number of previews in the table; for tests.
  size_t running() const;

 private:
  struct projectPreviewTask {
    std::string connection;
    base::CancelFunc cancel;
  };
  void cancelAllLocked();

  mutable std::mutex mu_;
  std::map<uint64_t, projectPreviewTask> tasks_;
  uint64_t next_ = 0;
  bool closed_ = false;
  int paused_ = 0;
  bool accountClosed_ = false;
  std::map<std::string, bool, std::less<>> disconnected_;
};

}  // namespace quillo::core::methods::projects
