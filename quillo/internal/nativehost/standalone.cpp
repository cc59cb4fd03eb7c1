#include "quillo/internal/nativehost/standalone.h"

#include <cstdlib>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/time.h"
#include "quillo/core/applog/plain_logger.h"

namespace quillo::internal::nativehost {

namespace {

constexpr base::Duration kIdleTick = std::chrono::seconds(10);

}  // namespace

std::string LogDir() {
  if (const char* d = std::getenv("log_dir"); d && *d) return base::fs::Join({d, "app-server"});
  std::string state;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) {
    state = x;
  } else {
    auto home = base::fs::UserHomeDir();
    state = base::fs::Join({home && !home->empty() ? *home : ".", ".local", "state"});
  }
  return base::fs::Join({state, "Velo Quillo", "app-server"});
}

StdinIdleMonitor::StdinIdleMonitor(base::Duration timeout, const base::Clock* clock, LogFunc log)
    : timeout_(timeout), clock_(clock), log_(std::move(log)) {
  if (!log_) log_ = [](std::string_view line) { core::applog::StandardPlainLogger().Print(line); };
  lastMsg_.store(internal::UnixNanos(this->clock().Now()));
}

StdinIdleMonitor::~StdinIdleMonitor() {
  Stop();
  if (task_.joinable()) task_.join();
}

void StdinIdleMonitor::Start(const base::Context& ctx) {
  if (task_.joinable()) return;
  std::tie(ctx_, stop_) = base::WithCancel(ctx);
  task_ = std::thread([this] { watch(); });
}

void StdinIdleMonitor::Touch() { lastMsg_.store(internal::UnixNanos(clock().Now())); }

void StdinIdleMonitor::Stop() {
  if (stop_) stop_();
}

void StdinIdleMonitor::watch() {
  while (!clock().Sleep(ctx_, kIdleTick)) {
    const base::Duration idle(internal::UnixNanos(clock().Now()) - lastMsg_.load());
    if (idle > timeout_) {
      log_(base::Sprintf("stdin idle for %s, exiting to prevent zombie process", base::FormatDuration(timeout_)));
      expired_.Fire();
      return;
    }
  }
}

FrameReader TouchingFrameReader(base::Reader& in, std::function<void()> interrupt, StdinIdleMonitor& monitor) {
  return [&in, interrupt = std::move(interrupt), &monitor](const base::Context& ctx) -> base::Result<std::string> {
    base::Subscription stop = ctx.Done().OnFire(interrupt);
    auto body = ReadNM(in);
    if (body) monitor.Touch();
    return body;
  };
}

}  // namespace quillo::internal::nativehost
