#include "quillo/internal/veloclibroker/host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "adk/sandbox/pty/spawner.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/proxy.h"
#include "quillo/internal/veloclibroker/unix_conn.h"

extern char** environ;

namespace quillo::internal::veloclibroker {

namespace {

constexpr size_t kMaxSocketPath = 103;
constexpr const char* kForwardedVars[] = {"TMP_QU_UUID",       "CC_REGION",  "ENABLE_AUDIT", "ELECTRON_RUN_AS_NODE",
                                          "PAPYRA_CLI_APP_ID", "SESSION_ID", "GROUP_ID"};
// Output still held by velocli's leftovers after it exited is waited for this long.
constexpr auto kOutputDrainBound = std::chrono::seconds(3);

const base::Error errTimedOut = base::New("velocli invocation timed out");

int64_t millisLeft(std::chrono::steady_clock::time_point deadline) {
  return std::max<int64_t>(
      0, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
}

void wake(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// deadlineConn reads a connection until a deadline, giving up when the host stops.
class deadlineConn final : public base::Reader {
 public:
  deadlineConn(UnixConn& conn, int stopFd, std::chrono::steady_clock::time_point deadline)
      : conn_(conn), stop_(stopFd), deadline_(deadline) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const int64_t left = millisLeft(deadline_);
      if (left == 0) return std::unexpected(base::Errorf("read: %w", base::DeadlineExceeded));
      pollfd p[2] = {{conn_.FD(), POLLIN, 0}, {stop_, POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(base::Errorf("read: %w", base::Errno(errno)));
      if (p[1].revents) return std::unexpected(base::Errorf("read: %w", base::Canceled));
      if (p[0].revents) return conn_.Read(buf);
    }
  }

 private:
  UnixConn& conn_;
  int stop_;
  std::chrono::steady_clock::time_point deadline_;
};

base::Error validatePeerUser(const UnixConn& conn) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(conn.FD(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::Errorf("resolve peer socket: %w", base::Errno(errno));
  if (addr.ss_family != AF_UNIX) return base::New("broker connection is not a Unix socket");
  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::getsockopt(conn.FD(), SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0)
    return base::Errorf("inspect peer credentials: %w", base::Errno(errno));
  if (cred.uid != ::geteuid()) return base::New("broker peer user does not match host user");
  return {};
}

void reply(UnixConn& conn, const brokerResponse& resp, const LogFunc& log) {
  if (base::Error err = writeFrame(conn, resp)) log(base::Sprintf("velocli broker: write response: %v\n", err));
}

brokerResponse refusal(std::string_view error, int64_t code = 125) {
  return brokerResponse{.Version = ProtocolVersion, .ExitCode = code, .Error = std::string(error)};
}

void drain(base::Reader& r, limitedBuffer& into) {
  char buf[64 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return;
    into.Write(std::string_view(buf, *n));
  }
}

std::string socketParent(const HostOptions& opts) {
  if (!opts.SocketParent.empty()) return opts.SocketParent;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (!v || *v != '/') continue;
    auto st = base::fs::Stat(v);
    if (st && S_ISDIR(st->mode)) return base::fs::Clean(v);
  }
  return "/tmp";
}

}  // namespace

void limitedBuffer::Write(std::string_view bytes) {
  const size_t room = limit_ > buffer_.size() ? limit_ - buffer_.size() : 0;
  const size_t keep = std::min(room, bytes.size());
  buffer_.append(bytes.substr(0, keep));
  if (keep < bytes.size()) truncated_ = true;
}

base::Error validateRealVELOCLI(const std::string& path) {
  if (!path.starts_with('/') || base::fs::Base(path) != "velocli" || path.ends_with('/'))
    return base::New("real velocli must be an absolute path ending in velocli");
  auto st = base::fs::Stat(path);
  if (!st || !S_ISREG(st->mode)) return base::Errorf("real velocli is not a file: %s", path);
  if ((st->mode & 0111) == 0) return base::Errorf("real velocli is not executable: %s", path);
  return {};
}

base::Error validateBrokerConfig(const std::string& realPath, const std::string& socketPath, const std::string& token) {
  if (base::Error err = validateRealVELOCLI(realPath)) return err;
  if (!socketPath.starts_with('/') || socketPath.size() > kMaxSocketPath)
    return base::New("broker socket must be a bounded absolute path");
  if (token.size() < 16) return base::Errorf("%s must contain at least 16 characters", BrokerTokenEnv);
  return {};
}

base::Result<std::string> randomHex(size_t n) {
  std::string raw(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(raw.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(base::Errno(errno));
    got += static_cast<size_t>(r);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

int processExitCode(const base::Error& err) {
  if (!err) return 0;
  auto exit = base::As<adk::sandbox::pty::ExitError>(err);
  if (!exit) return 126;
  if (!WIFEXITED(exit->WaitStatus())) return -1;
  return WEXITSTATUS(exit->WaitStatus());
}

void setEnvironment(std::vector<std::string>& list, const std::string& name, const std::string& value) {
  std::string entry = name + "=" + value;
  for (auto& e : list) {
    if (std::string_view(e).substr(0, e.find('=')) == name) {
      e = std::move(entry);
      return;
    }
  }
  list.push_back(std::move(entry));
}

std::vector<std::string> brokerEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> list;
  for (char** e = environ; e && *e; ++e) list.emplace_back(*e);
  for (const char* name : kForwardedVars) {
    if (auto it = env.find(name); it != env.end()) setEnvironment(list, name, it->second);
  }
  return list;
}

Host::Host(const base::Context& ctx, int listener, std::string pipeName, std::string token, std::string realPath,
           LogFunc log, const HostOptions& opts)
    : listener_(listener),
      pipeName_(std::move(pipeName)),
      token_(std::move(token)),
      realVELOCLI_(std::move(realPath)),
      log_(log ? std::move(log) : LogFunc([](std::string_view) {})),
      opts_(opts) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  handlers_ = std::make_unique<base::TaskGroup>(ctx_);
  // The end of the context, the parent's too, stops the accepting and wakes every wait.
  stopWatch_ = ctx_.Done().OnFire([this] {
    ::shutdown(listener_, SHUT_RDWR);
    wake(stopFd_);
  });
  acceptor_ = std::thread([this] { serve(); });
}

Host::~Host() { (void)Close(); }

void Host::serve() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (ctx_.Err()) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EINVAL || errno == EBADF) break;  // the listener is shut
      log_(base::Sprintf("velocli broker: accept: %v\n", base::Errno(errno)));
      continue;
    }
    if (pending_.fetch_add(1) >= opts_.MaxPending) {
      pending_.fetch_sub(1);
      ::close(fd);
      continue;
    }
    if (!handlers_->Go([this, fd] { handleConnection(fd); })) {
      pending_.fetch_sub(1);
      ::close(fd);
    }
  }
  done_.Fire();
}

void Host::handleConnection(int fd) {
  UnixConn conn(fd);
  bool counted = true;
  auto unpend = [&] {
    if (counted) pending_.fetch_sub(1);
    counted = false;
  };
  struct guard {
    std::function<void()> f;
    ~guard() { f(); }
  } g{unpend};

  if (base::Error err = validatePeerUser(conn)) {
    log_(base::Sprintf("velocli broker: reject peer: %v\n", err));
    return;
  }
  brokerRequest req;
  deadlineConn reader(conn, stopFd_, std::chrono::steady_clock::now() + opts_.ReadLimit);
  if (base::Error err = readFrame(reader, req)) {
    log_(base::Sprintf("velocli broker: read request: %v\n", err));
    return;
  }
  if (validateRequest(req, token_)) return reply(conn, refusal(usageText), log_);
  auto inv = validateInvocation(req);
  if (!inv) return reply(conn, refusal(usageText), log_);
  unpend();
  if (runs_.fetch_add(1) >= opts_.MaxRuns) {
    runs_.fetch_sub(1);
    return reply(conn, refusal("velocli broker is busy"), log_);
  }
  runInvocation(conn, req, *inv);
  runs_.fetch_sub(1);
}

void Host::runInvocation(UnixConn& conn, const brokerRequest& req, const invocation& inv) {
  bool quilloContext = false;
  if (auto it = req.Env.find("TMP_QU_UUID"); it != req.Env.end()) quilloContext = !it->second.empty();
  log_(base::Sprintf("velocli broker: launching arg_count=%d quillo_context=%t\n", req.Args.size(), quilloContext));

  auto [runCtx, runCancel] = base::WithTimeout(ctx_, opts_.RunLimit);
  std::vector<std::string> envList = brokerEnvironment(req.Env);
  // velocli's own children reach this broker as the sandboxed commands do.
  setEnvironment(envList, BrokerPipeEnv, pipeName_);
  setEnvironment(envList, BrokerTokenEnv, token_);
  std::map<std::string, std::string> env;
  for (const auto& e : envList) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(e.substr(0, eq), e.substr(eq + 1));  // the first entry of a name counts
  }
  auto spawned = adk::sandbox::pty::Spawn(adk::sandbox::pty::SpawnRequest{
      .Program = realVELOCLI_, .Args = inv.args, .Cwd = inv.cwd, .Env = std::move(env)});
  if (!spawned) {
    runCancel();
    return reply(conn, refusal(spawned.error().Text(), 126), log_);
  }
  auto& proc = **spawned;

  limitedBuffer out(opts_.CaptureLimit), errOut(opts_.CaptureLimit);
  base::Signal outDone, errDone;
  std::thread readOut([&] {
    drain(*proc.Stdout, out);
    outDone.Fire();
  });
  std::thread readErr([&] {
    if (proc.Stderr) drain(*proc.Stderr, errOut);
    errDone.Fire();
  });
  const int events = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  base::Error waitErr;
  std::atomic<bool> exited{false};
  std::thread waiter([&] {
    waitErr = proc.Wait(base::WithoutCancel(runCtx));  // the run context kills; this waits for the end
    exited = true;
    wake(events);
  });
  base::Subscription runEnded = runCtx.Done().OnFire([events] { wake(events); });

  bool peerGone = false;
  while (!exited && !runCtx.Err()) {
    // Anything from the peer now (data, its end, an error) means it is gone.
    pollfd p[2] = {{conn.FD(), POLLIN | POLLRDHUP, 0}, {events, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents) {
      peerGone = true;
      break;
    }
    uint64_t drained;
    (void)!::read(events, &drained, sizeof drained);
  }
  if (!exited) (void)proc.Kill();
  waiter.join();
  runEnded.Cancel();
  (void)proc.Kill();  // what velocli left behind in its group
  if (!outDone.WaitFor(kOutputDrainBound) || !errDone.WaitFor(kOutputDrainBound)) (void)proc.CloseStreams();
  readOut.join();
  readErr.join();
  (void)proc.CloseStreams();
  ::close(events);
  const bool timedOut = base::Is(runCtx.Err(), base::DeadlineExceeded) && !ctx_.Err();
  runCancel();
  if (peerGone || ctx_.Err()) return;

  brokerResponse resp{.Version = ProtocolVersion,
                      .ExitCode = processExitCode(waitErr),
                      .Stdout = {out.Bytes()},
                      .Stderr = {errOut.Bytes()}};
  if (out.Truncated() || errOut.Truncated()) {
    resp.ExitCode = 125;
    resp.Error = "velocli output exceeded broker capture limit";
  }
  if (timedOut) {
    resp.ExitCode = 124;
    resp.Error = errTimedOut.Text();
  }
  if (waitErr && !base::As<adk::sandbox::pty::ExitError>(waitErr) && resp.Error.empty()) resp.Error = waitErr.Text();
  reply(conn, resp, log_);
}

base::Error Host::Close() {
  std::call_once(close_, [this] {
    cancel_();
    if (acceptor_.joinable()) acceptor_.join();
    handlers_->Wait();
    stopWatch_.Cancel();
    base::Error listenErr;
    if (::close(listener_) != 0 && errno != EBADF) listenErr = base::Errorf("close broker socket: %w", base::Errno(errno));
    if (stopFd_ >= 0) ::close(stopFd_);
    base::Error fileErr, dirErr;
    if (::unlink(pipeName_.c_str()) != 0 && errno != ENOENT)
      fileErr = base::Errorf("remove broker socket: %w", base::Errno(errno));
    if (!socketDir_.empty() && ::rmdir(socketDir_.c_str()) != 0 && errno != ENOENT)
      dirErr = base::Errorf("remove broker socket directory: %w", base::Errno(errno));
    closeErr_ = base::Join(listenErr, fileErr, dirErr);
  });
  base::Error err = std::move(closeErr_);
  closeErr_ = {};
  return err;
}

base::Result<std::unique_ptr<Host>> startHost(const base::Context& ctx, const std::string& realPath,
                                              const std::string& socketPath, const std::string& token, LogFunc log,
                                              const HostOptions& opts) {
  if (base::Error err = validateBrokerConfig(realPath, socketPath, token)) return std::unexpected(err);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::Errorf("listen on broker socket: %w", base::Errno(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(base::Errorf("listen on broker socket: %w", base::Errno(e)));
  }
  if (::chmod(socketPath.c_str(), 0600) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(socketPath.c_str());
    return std::unexpected(base::Errorf("secure broker socket: %w", base::Errno(e)));
  }
  return std::unique_ptr<Host>(new Host(ctx, fd, socketPath, token, realPath, std::move(log), opts));
}

base::Result<std::unique_ptr<Host>> StartHost(const base::Context& ctx, const std::string& realPath, LogFunc log,
                                              const HostOptions& opts) {
  if (base::Error err = validateRealVELOCLI(realPath)) return std::unexpected(err);
  auto token = randomHex(32);
  if (!token) return std::unexpected(base::Errorf("generate broker token: %w", token.error()));
  std::string pattern = base::Sprintf("%s/quillo-velo-broker-%d-XXXXXX", socketParent(opts), ::getpid());
  if (!::mkdtemp(pattern.data()))
    return std::unexpected(base::Errorf("create broker socket directory: %w", base::Errno(errno)));
  const std::string dir = pattern;
  if (::chmod(dir.c_str(), 0700) != 0) {
    const int e = errno;
    ::rmdir(dir.c_str());
    return std::unexpected(base::Errorf("secure broker socket directory: %w", base::Errno(e)));
  }
  const std::string socketPath = dir + "/broker.sock";
  auto host = startHost(ctx, realPath, socketPath, *token, std::move(log), opts);
  if (!host) {
    ::unlink(socketPath.c_str());
    ::rmdir(dir.c_str());
    return std::unexpected(host.error());
  }
  (*host)->socketDir_ = dir;
  return host;
}

}  // namespace quillo::internal::veloclibroker
