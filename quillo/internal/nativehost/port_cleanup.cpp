// Freeing a fixed port that a stale native host still holds: lsof lists the processes on the port,
// ps names each, and those named quillo-nmhost are killed.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "adk/sandbox/pty/spawner.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/applog/plain_logger.h"
#include "quillo/internal/nativehost/embedded.h"

namespace quillo::internal::nativehost {

namespace {

constexpr base::Duration kRebindDelay = std::chrono::milliseconds(500);
// A killed host's port is free once it has ended; on a loaded machine that can take a while.
constexpr int kExitWaitMillis = 5000;

void cleanupLog(const LogFunc& log, std::string_view line) {
  if (log) return log(line);
  core::applog::StandardPlainLogger().Print(line);
}

// commandOutput runs a program and returns what it wrote (its error stream too); a failure to
// start it or an exit status other than 0 is an error. The end of ctx kills it.
base::Result<std::string> commandOutput(const base::Context& ctx, const std::string& program,
                                        std::vector<std::string> args) {
  namespace pty = adk::sandbox::pty;
  auto proc = pty::Spawn(pty::SpawnRequest{.Program = program, .Args = std::move(args), .Cwd = "/", .MergeStderr = true});
  if (!proc) return std::unexpected(proc.error());
  pty::SpawnedProcess& p = **proc;
  base::Result<std::string> out;
  {
    base::Subscription kill = ctx.Done().OnFire([&p] { (void)p.Kill(); });
    out = base::ReadAll(*p.Stdout);
  }
  base::Error waitErr = p.Wait(base::Detached());  // the output has ended: the child is exiting
  (void)p.CloseStreams();                           // read to the end already
  if (waitErr) return std::unexpected(waitErr);
  if (!out) return std::unexpected(out.error());
  return out;
}

base::Result<std::vector<int>> queryPortPids(const base::Context& ctx, int port) {
  auto out = commandOutput(ctx, "lsof", {"-i", base::Sprintf(":%d", port), "-t"});
  if (!out) return std::unexpected(out.error());
  std::vector<int> pids;
  for (const auto& raw : base::Split(*out, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    int pid = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && p != line.data() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

base::Result<std::string> queryProcessExePath(const base::Context& ctx, int pid) {
  auto out = commandOutput(ctx, "ps", {"-p", std::to_string(pid), "-o", "comm="});
  if (!out) return std::unexpected(out.error());
  return std::string(base::TrimSpace(*out));
}

// killProcess kills pid and waits (within kExitWaitMillis and ctx) until it has ended, so that the
// port it held is free when the listen is tried again. The signal goes through a descriptor of the
// process, so a pid reused meanwhile is never signalled.
base::Error killProcess(const base::Context& ctx, int pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (::kill(pid, SIGKILL) != 0) return base::Errorf("kill: %w", base::Errno(errno));
    return {};
  }
  if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Errorf("kill: %w", base::Errno(err));
  }
  pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
  for (int waited = 0; waited < kExitWaitMillis && !ctx.Err(); waited += 100) {
    const int n = ::poll(&ended, 1, 100);
    if (n > 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
  return {};
}

}  // namespace

PortCleanupResult KillStaleNativeHost(const base::Context& ctx, int port, const LogFunc& log) {
  auto pids = queryPortPids(ctx, port);
  if (!pids) {
    cleanupLog(log, base::Sprintf("[port-cleanup] failed to query port %d: %v", port, pids.error()));
    return PortCleanupResult::QueryFailed;
  }
  const int self = static_cast<int>(::getpid());
  bool killed = false, notKilled = false;
  for (int pid : *pids) {
    if (pid < 1 || pid == self) continue;
    auto exe = queryProcessExePath(ctx, pid);
    if (!exe) {
      cleanupLog(log, base::Sprintf("[port-cleanup] failed to query exe path for pid %d: %v", pid, exe.error()));
      notKilled = true;
      continue;
    }
    if (!base::Contains(*exe, "quillo-nmhost")) {
      cleanupLog(log, base::Sprintf("[port-cleanup] port %d held by pid %d (%s), not our binary, skip", port, pid, *exe));
      notKilled = true;
      continue;
    }
    cleanupLog(log, base::Sprintf("[port-cleanup] killing stale quillo-nmhost pid %d (%s)", pid, *exe));
    if (base::Error err = killProcess(ctx, pid)) {
      cleanupLog(log, base::Sprintf("[port-cleanup] failed to kill pid %d: %v", pid, err));
      notKilled = true;
      continue;
    }
    killed = true;
  }
  if (killed) return PortCleanupResult::Killed;
  if (notKilled) return PortCleanupResult::NotKilled;
  return PortCleanupResult::Nothing;
}

base::Result<std::unique_ptr<httpserver::Listener>> ListenWithCleanup(const base::Context& ctx, int port,
                                                                      const LogFunc& log) {
  auto first = httpserver::Listener::ListenTCP("127.0.0.1", port);
  if (first) {
    cleanupLog(log, base::Sprintf("[quillo-nmhost] HTTP server listening on 127.0.0.1:%d", (*first)->Port()));
    return first;
  }
  cleanupLog(log, base::Sprintf("[quillo-nmhost] bind failed: %v, checking for stale process", first.error()));
  PortCleanupResult result = KillStaleNativeHost(ctx, port, log);
  if (result != PortCleanupResult::Killed) {
    return std::unexpected(
        base::Errorf("bind failed (cleanup result: %d): %w", static_cast<int>(result), first.error()));
  }
  (void)base::RealClock().Sleep(ctx, kRebindDelay);  // an ended context tries at once
  auto second = httpserver::Listener::ListenTCP("127.0.0.1", port);
  if (!second) return std::unexpected(base::Errorf("bind still failed after cleanup: %w", second.error()));
  cleanupLog(log, base::Sprintf("[quillo-nmhost] bind succeeded after cleanup, listening on 127.0.0.1:%d",
                                (*second)->Port()));
  return second;
}

}  // namespace quillo::internal::nativehost
