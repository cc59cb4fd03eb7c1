#include "quillo/internal/servercmd/servercmd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/chan.h"
#include "base/fs.h"

namespace quillo::internal::servercmd {

base::Result<core::Config> LoadConfig(const std::string& path) {
  std::string p = path.empty() ? core::DefaultConfigPath() : path;
  auto info = base::fs::Stat(p);
  if (!info && base::Is(info.error(), base::ErrNotExist)) return core::DefaultConfig();
  return core::LoadConfig(p);
}

InputDrain::InputDrain(int fd) : fd_(fd) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a way to stop a blocked read, report the input as ended rather than hang later.
    wake_[0] = wake_[1] = -1;
    done_.Fire();
    return;
  }
  task_ = std::thread([this] { run(); });
}

InputDrain::~InputDrain() {
  Stop();
  if (task_.joinable()) task_.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void InputDrain::Stop() {
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

void InputDrain::run() {
  char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // stopped: the input has not ended
    if (fds[0].revents == 0) continue;
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
  }
  done_.Fire();
}

namespace {

// pendingServer stands in for the app server until it exists: it serves nothing and runs until
// it is shut down; the input is drained so that the client sees its writes accepted.
class pendingServer : public StdioServer {
 public:
  explicit pendingServer(InputDrain& drain) : drain_(drain) {}
  base::Error Start(const base::Context& ctx) override {
    base::Signal wake;
    auto a = ctx.Done().OnFire([wake] { wake.Fire(); });
    auto b = stopped_.OnFire([wake] { wake.Fire(); });
    wake.Wait();
    return {};
  }
  base::Error Shutdown(const base::Context&) override {
    drain_.Stop();
    stopped_.Fire();
    return {};
  }

 private:
  InputDrain& drain_;
  base::Signal stopped_;
};

}  // namespace

base::Error RunStdioWithBusiness(const base::Context& ctx, core::Config* /*cfg*/,
                                 const std::string& /*configPath*/, const std::string& /*dataDir*/,
                                 const std::string& /*hostOverridesSource*/,
                                 const std::string& /*clientType*/, const std::string& /*businessType*/) {
  InputDrain drain(STDIN_FILENO);
  pendingServer server(drain);
  return runStdioWithServer(ctx, server, drain.Done());
}

base::Error runStdioWithServer(const base::Context& ctx, StdioServer& server,
                               const base::Signal& transportDone) {
  enum reason : int { none, transport, cancelled, started };
  struct shared {
    std::atomic<int> first{none};
    base::Signal wake;
    void set(reason r) {
      int expected = none;
      first.compare_exchange_strong(expected, r);
      wake.Fire();
    }
  };
  auto s = std::make_shared<shared>();
  base::Chan<base::Error> startResult(1);

  std::thread startTask([&server, ctx, startResult, s] {
    base::Error err = server.Start(ctx);
    (void)startResult.TrySend(err);  // one slot: never blocks
    s->set(started);
  });
  {
    auto onEnd = transportDone.OnFire([s] { s->set(transport); });
    auto onCancel = ctx.Done().OnFire([s] { s->set(cancelled); });
    s->wake.Wait();
  }

  auto [shutdownCtx, cancel] = base::WithCancel(base::Context::Background());
  base::Error shutdownErr = server.Shutdown(shutdownCtx);
  cancel();
  startTask.join();

  base::Error startErr;
  if (s->first.load() == started) {
    if (auto got = startResult.TryRecv()) startErr = *got;
  }
  return base::Join(startErr, shutdownErr);
}

}  // namespace quillo::internal::servercmd
