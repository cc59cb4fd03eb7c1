#include "quillo/internal/veloclibroker/host.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/pty/locale_names.h"
#include "adk/sandbox/pty/programs.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pty/watcher.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/unix_address.h"
#include "quillo/internal/veloclibroker/proxy.h"
#include "quillo/internal/veloclibroker/unix_conn.h"

extern char** environ;

namespace quillo::internal::veloclibroker {

namespace {

// A session's socket lies in the broker's folder, below the temporary folder, however deep that is
// (an address too short for the path reaches it through its folder's descriptor: base::UnixAddress).
constexpr size_t kMaxSocketPath = PATH_MAX - 1;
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

bool wouldBlock(const base::Error& err) {
  const auto* sys = base::As<base::ErrnoError>(err);
  return sys && (sys->Code() == EAGAIN || sys->Code() == EWOULDBLOCK);
}

}  // namespace

// peerIO reads and writes a peer's connection (non-blocking) until the deadline of the phase it
// is in, giving up when the session ends, and in its writes when the peer's process has ended
// too: no wait on a peer has no bound.
class peerIO final : public base::Reader, public partialWriter {
 public:
  peerIO(UnixConn& conn, int stopFd, int peerPidFd) : conn_(conn), stop_(stopFd), peer_(peerPidFd) {}
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  UnixConn& Conn() { return conn_; }

  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      auto got = conn_.Read(buf);
      if (got || !wouldBlock(got.error())) return got;
      if (base::Error err = wait(POLLIN)) return std::unexpected(base::Errorf("read: %w", err));
    }
  }
  base::Result<size_t> WriteSome(std::string_view bytes) override {
    for (;;) {
      auto put = conn_.WriteSome(bytes);
      if (put || !wouldBlock(put.error())) return put;
      if (base::Error err = wait(POLLOUT)) return std::unexpected(base::Errorf("write: %w", err));
    }
  }

 private:
  base::Error wait(short events) {
    for (;;) {
      const int64_t left = millisLeft(deadline_);
      if (left == 0) return base::DeadlineExceeded;
      pollfd p[3] = {{conn_.FD(), events, 0}, {stop_, POLLIN, 0}, {events == POLLOUT ? peer_ : -1, POLLIN, 0}};
      const int n = ::poll(p, 3, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errno(errno);
      if (p[1].revents) return base::Canceled;
      if (p[2].revents) return base::Errorf("the peer's process has ended: %w", base::Canceled);
      if (p[0].revents) return {};
    }
  }

  UnixConn& conn_;
  int stop_, peer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
};

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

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

// peerProcess is a pidfd of the process that connected conn: the socket's own (SO_PEERPIDFD), or,
// on a kernel without it (or when fromSocket is false), one opened for the pid its credentials
// name, told apart from a process that took that pid since (openPeerByPid).
base::Result<int> peerProcess(const UnixConn& conn, uint64_t acceptedAt, bool fromSocket) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (fromSocket && ::getsockopt(conn.FD(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(conn.FD(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return std::unexpected(base::Errorf("inspect peer process: %w", base::Errno(errno ? errno : ESRCH)));
  return openPeerByPid(cred.pid, acceptedAt);
}

// withoutFileOverrides clears, while it lives, the calling thread's effective capabilities that
// override file permissions (a server run as root): what a request reaches, it reaches with the
// rights its sandbox passed along, never with the server's.
class withoutFileOverrides {
 public:
  withoutFileOverrides() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct cleared[2];
    std::memcpy(cleared, saved_, sizeof cleared);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      cleared[cap / 32].effective &= ~(1u << (cap % 32));
    if (std::memcmp(cleared, saved_, sizeof cleared) == 0) return;  // none held
    dropped_ = ::syscall(SYS_capset, &header_, cleared) == 0;
  }
  ~withoutFileOverrides() {
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);  // the thread goes on as it was
  }
  withoutFileOverrides(const withoutFileOverrides&) = delete;
  withoutFileOverrides& operator=(const withoutFileOverrides&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// sameObject: fd is the object that openBeneath reaches at rel below dirFd now.
bool sameObject(int fd, int dirFd, const std::string& rel) {
  auto there = openBeneath(dirFd, rel, O_PATH);
  if (!there) return false;
  struct stat a {}, b {};
  const bool same = ::fstat(fd, &a) == 0 && ::fstat(*there, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  ::close(*there);
  return same;
}

// passedAsNamed: the descriptors a request passed are the objects its arguments name, as its
// proxy opens them (openExportFiles) and as openat2 reaches them below the session's root now:
// for an export its input (a regular file), the output's folder, and the output when it is a
// folder already; for anything else none.
bool passedAsNamed(const sessionPolicy::invocation& inv, const std::vector<int>& fds) {
  if (!inv.input || !inv.output) return fds.empty();
  if (fds.size() != 2 && fds.size() != 3) return false;
  if (!isKind(fds[0], S_IFREG) || !sameObject(fds[0], inv.input->root->fd, inv.input->rel)) return false;
  const placedPath& out = *inv.output;
  if (!isKind(fds[1], S_IFDIR)) return false;
  if (out.rel == ".") {
    // The output is the root itself: its folder lies above the root.
    auto above = openNoLinks(base::fs::Dir(out.root->path), O_PATH | O_DIRECTORY);
    if (!above) return false;
    struct stat a {}, b {};
    const bool same = ::fstat(fds[1], &a) == 0 && ::fstat(*above, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    ::close(*above);
    if (!same) return false;
  } else if (!sameObject(fds[1], out.root->fd, base::fs::Dir(out.rel))) {
    return false;
  }
  return fds.size() == 2 || (isKind(fds[2], S_IFDIR) && sameObject(fds[2], out.root->fd, out.rel));
}

void reply(peerIO& io, const brokerResponse& resp, const LogFunc& log) {
  if (base::Error err = writeFrame(io, resp)) log(base::Sprintf("velocli broker: write response: %v\n", err));
}

brokerResponse refusal(std::string_view error, int64_t code = 125) {
  return brokerResponse{.Version = ProtocolVersion, .ExitCode = code, .Error = std::string(error)};
}

// grantAnswer is what velocli prints for a granted folder. Under the broker the suite works in the
// broker's stages alone and never in a session's folder, so there is nothing for it to be granted:
// the folder is checked as any other and the grant answered here, without handing the suite a name.
brokerResponse grantAnswer(const std::string& dir) {
  return brokerResponse{.Version = ProtocolVersion,
                        .ExitCode = 0,
                        .Stdout = {grantConfirmation(dir)}};
}

// Names of the server's environment velocli is given: where the user's files and settings are,
// the language (LANG and the locale's own names, each by exact name: pty::IsLocaleVariable), and
// the desktop the suite shows itself on. Nothing else of the server's (its secrets, its own
// settings) reaches velocli or the suite.
constexpr std::string_view kVelocliEnv[] = {"HOME",          "USER",           "LOGNAME",         "LANG",
                                            "TZ",            "TMPDIR",         "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                            "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DISPLAY",       "WAYLAND_DISPLAY",
                                            "XAUTHORITY",    "DBUS_SESSION_BUS_ADDRESS", "VELOCLI_SKIP_VERSION_CHECK"};

// velocliGets: the server's variable name is given to velocli.
bool velocliGets(std::string_view name) {
  return adk::sandbox::pty::IsLocaleVariable(name) ||
         std::find(std::begin(kVelocliEnv), std::end(kVelocliEnv), name) != std::end(kVelocliEnv);
}

// velocliRun is how one velocli run went.
struct velocliRun {
  base::Error startErr;  // it could not be started
  base::Error waitErr;   // its end, as the wait told it
  limitedBuffer out, err;
  bool timedOut = false;
  bool answered = false;  // it ended by itself, its peer and session still there: a reply is due
};

// runVelocli runs velocli to its end, capturing its output; its time running out, its peer going
// (anything the peer sends, its end or an error on its connection, or the end of its process
// peerPidFd) and the end of its session kill it. Its output
// is read and its exit seen on the server's process loop: the run holds no thread but the one
// that watches the peer.
velocliRun runVelocli(UnixConn& conn, int peerPidFd, adk::sandbox::pty::SpawnRequest req,
                      const base::Context& sessionCtx, const HostOptions& opts) {
  velocliRun r{.out = limitedBuffer(opts.CaptureLimit), .err = limitedBuffer(opts.CaptureLimit)};
  auto [runCtx, runCancel] = base::WithTimeout(sessionCtx, opts.RunLimit);
  auto spawned = adk::sandbox::pty::Spawn(req);
  if (!spawned) {
    runCancel();
    r.startErr = spawned.error();
    return r;
  }
  auto& proc = **spawned;
  std::vector<base::Reader*> streams{proc.Stdout.get()};
  if (proc.Stderr) streams.push_back(proc.Stderr.get());
  std::mutex outMu;  // the pump writes on the loop; the buffers are read once it has ended
  base::Signal outputDone;
  adk::sandbox::pty::StreamPump pump(
      streams,
      [&](size_t stream, std::string_view data) {
        std::lock_guard g(outMu);
        (stream == 0 ? r.out : r.err).Write(data);
      },
      [outputDone] { outputDone.Fire(); });
  const int events = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  base::Subscription exited = proc.Exited.OnFire([events] { wake(events); });
  base::Subscription runEnded = runCtx.Done().OnFire([events] { wake(events); });

  bool peerGone = false;
  while (!proc.Exited.Fired() && !runCtx.Err()) {
    // The peer's end is its process's end, whoever else holds its connection by now.
    pollfd p[3] = {{conn.FD(), POLLIN | POLLRDHUP, 0}, {events, POLLIN, 0}, {peerPidFd, POLLIN, 0}};
    int n = ::poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents || p[2].revents) {
      peerGone = true;
      break;
    }
    uint64_t drained;
    (void)!::read(events, &drained, sizeof drained);
  }
  if (!proc.Exited.Fired()) (void)proc.Kill();
  r.waitErr = proc.Wait(base::WithoutCancel(runCtx));  // the kill above ends it; this waits for the end
  exited.Cancel();
  runEnded.Cancel();
  (void)proc.Kill();  // what velocli left behind in its group
  (void)outputDone.WaitFor(kOutputDrainBound);
  pump.Stop();  // a stream still open past the bound (a grandchild holds it) is left unread
  (void)proc.CloseStreams();
  ::close(events);
  r.timedOut = base::Is(runCtx.Err(), base::DeadlineExceeded) && !sessionCtx.Err();
  runCancel();
  r.answered = !peerGone && !sessionCtx.Err();
  return r;
}

}  // namespace

void limitedBuffer::Write(std::string_view bytes) {
  const size_t room = limit_ > buffer_.size() ? limit_ - buffer_.size() : 0;
  const size_t keep = std::min(room, bytes.size());
  buffer_.append(bytes.substr(0, keep));
  if (keep < bytes.size()) truncated_ = true;
}

// runSlots are the broker's runs at once, shared among the sessions that ask. No request waits
// for one: a request that may take none is told at once that the broker is busy. A session holds
// at most half of them (its cap), and, while it holds some, never the last free one, kept for a
// session holding none. A session told busy keeps its turn for a while (turnKept since it was
// last told): a free slot is kept for each session told busy before that holds no more than the
// one asking now (and could take one), so that a slot given back goes to the sessions that asked
// before, those holding fewer first, then in the order they were first told, and no session takes
// more than its share while another asks for one.
class runSlots {
 public:
  runSlots(int max, base::Duration turnKept, const base::Clock& clock)
      : max_(std::max(1, max)), cap_(std::max(1, max / 2)), turnKept_(turnKept), clock_(clock) {}

  // refusal is what a session told busy holds, and what it may hold while others ask.
  struct refusal {
    int held = 0;
    int share = 0;
  };

  // Take takes a slot for the session id, or tells it why not.
  std::optional<refusal> Take(uint64_t id) {
    std::lock_guard l(mu_);
    const base::Time now = clock_.Now();
    std::erase_if(turns_, [&](const auto& t) { return now - t.second.last >= turnKept_; });
    const int held = heldLocked(id);
    auto mine = turns_.find(id);
    int kept = held > 0 ? 1 : 0;
    int before = 0;
    for (const auto& [other, turn] : turns_) {
      if (other == id) continue;
      const int theirs = heldLocked(other);
      if (theirs >= cap_) continue;  // it could take none
      if (theirs < held || (theirs == held && (mine == turns_.end() || turn.since < mine->second.since))) ++before;
    }
    kept = std::max(kept, before);
    if (held < cap_ && max_ - used_ > kept) {
      ++held_[id];
      ++used_;
      turns_.erase(id);
      return std::nullopt;
    }
    if (mine == turns_.end()) mine = turns_.emplace(id, turn{.since = now}).first;
    mine->second.last = now;
    return refusal{.held = held, .share = shareLocked(id)};
  }

  void Give(uint64_t id) {
    std::lock_guard l(mu_);
    if (auto it = held_.find(id); it != held_.end() && --it->second <= 0) held_.erase(it);
    --used_;
  }

  // Forget drops the turn of a session that has closed.
  void Forget(uint64_t id) {
    std::lock_guard l(mu_);
    turns_.erase(id);
  }

  int Max() const { return max_; }
  base::Duration TurnKept() const { return turnKept_; }

 private:
  struct turn {
    base::Time since;  // first told busy
    base::Time last;   // last told busy
  };
  int heldLocked(uint64_t id) const {
    auto it = held_.find(id);
    return it == held_.end() ? 0 : it->second;
  }
  // shareLocked is what session id may hold while the others that ask do: the runs divided
  // among the sessions holding some or told busy, and it, within its cap.
  int shareLocked(uint64_t id) const {
    std::set<uint64_t> asking{id};
    for (const auto& [other, n] : held_) asking.insert(other);
    for (const auto& [other, t] : turns_) asking.insert(other);
    return std::clamp(max_ / static_cast<int>(asking.size()), 1, cap_);
  }

  std::mutex mu_;
  const int max_, cap_;
  const base::Duration turnKept_;
  const base::Clock& clock_;
  int used_ = 0;
  std::map<uint64_t, int> held_;
  std::map<uint64_t, turn> turns_;
};

namespace {

// slotHold is a slot taken for a run, given back as the run's connection closes.
class slotHold {
 public:
  slotHold(runSlots& slots, uint64_t id) : slots_(slots), id_(id) {}
  ~slotHold() { slots_.Give(id_); }
  slotHold(const slotHold&) = delete;
  slotHold& operator=(const slotHold&) = delete;

 private:
  runSlots& slots_;
  uint64_t id_;
};

// busyAnswer is the refusal of a request that may take no slot, and what to do about it.
brokerResponse busyAnswer(const runSlots& slots, const runSlots::refusal& r) {
  const auto kept = std::chrono::duration_cast<std::chrono::seconds>(slots.TurnKept()).count();
  return brokerResponse{
      .Version = ProtocolVersion,
      .ExitCode = 125,
      .Stderr = {base::Sprintf("velocli broker: no velocli run is free for this session now (it runs %d; a session "
                               "runs at most %d of the broker's %d while others ask); run this command again once "
                               "one has ended, within %d s to keep its turn\n",
                               r.held, r.share, slots.Max(), kept)},
      .Error = "velocli broker is busy"};
}

}  // namespace

base::Result<int> openRealVELOCLI(const std::string& path) {
  if (base::Error err = validateRealVELOCLI(path)) return std::unexpected(err);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::Errorf("real velocli is not a file: %s", path));
  struct stat st {};
  base::Error err;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = base::Errorf("real velocli is not a file: %s", path);
  } else if ((st.st_mode & 0111) == 0) {
    err = base::Errorf("real velocli is not executable: %s", path);
  } else if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
    err = base::Errorf("real velocli may be changed by another user: %s", path);
  }
  if (err) {
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

std::string velocliPath(std::string_view path, const std::function<bool(const std::string&)>& writable) {
  std::vector<std::string> kept;
  for (const std::string& dir : base::Split(path, ":")) {
    // A relative entry is a folder of velocli's working directory.
    if (!dir.starts_with('/') || writable(base::fs::Clean(dir))) continue;
    kept.push_back(dir);
  }
  return base::Join(kept, ":");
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

uint64_t bootTicks() {
  timespec ts{};
  (void)::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(ts.tv_sec) * hz + static_cast<uint64_t>(ts.tv_nsec) * hz / 1000000000;
}

namespace {

// processStart is when the process pid started, in clock ticks since the boot (the 22nd field of
// its /proc stat, counted after the name, which may hold anything but ends at the last ')').
std::optional<uint64_t> processStart(pid_t pid) {
  auto stat = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const size_t name = stat->rfind(')');
  if (name == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = base::Split(std::string_view(*stat).substr(name + 1), " ");
  // fields[0] is empty (the space after the name), fields[1] the state, the 3rd field.
  constexpr size_t kStart = 22 - 3 + 1;
  if (fields.size() <= kStart) return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(fields[kStart].c_str(), &end, 10);
  if (end == fields[kStart].c_str() || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

base::Result<int> openPeerByPid(pid_t pid, uint64_t acceptedAt) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::unexpected(base::Errorf("inspect peer process: %w", base::Errno(errno)));
  (void)::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // The peer started before it connected, and so before the connection was accepted: a process
  // at its pid that started later took the pid after the peer had gone. (Within the tick of the
  // accept the two cannot be told apart: the pid would have to be taken again in those 10 ms.)
  // While the pidfd's process lives the pid is its own, so what /proc tells of the pid is its
  // when the pidfd has not ended after the read.
  const std::optional<uint64_t> started = processStart(pid);
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 0) != 0;
  if (!started || ended || *started > acceptedAt) {
    ::close(pidfd);
    return std::unexpected(base::Errorf("inspect peer process: pid %d is no longer the peer's", pid));
  }
  return pidfd;
}

// sessionTable is the host's sessions by id, and the epoll set of their listeners (the id 0 is
// the host's wake-up).
struct sessionTable {
  std::mutex mu;
  int epfd = -1;
  bool closed = false;
  uint64_t nextID = 0;
  std::map<uint64_t, std::shared_ptr<SessionEndpoint>> sessions;
};

SessionEndpoint::SessionEndpoint(const base::Context& parent, std::weak_ptr<sessionTable> table,
                                 std::shared_ptr<runSlots> slots, uint64_t id, int listener,
                                 std::string pipeName, std::string token,
                                 std::shared_ptr<const adk::sandbox::accessmap::Map> access)
    : id_(id),
      table_(std::move(table)),
      slots_(std::move(slots)),
      listener_(listener),
      pipeName_(std::move(pipeName)),
      socketDir_(base::fs::Dir(pipeName_)),
      token_(std::move(token)),
      policy_(std::move(access)) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stopWatch_ = ctx_.Done().OnFire([this] { wake(stopFd_); });
}

SessionEndpoint::~SessionEndpoint() {
  (void)Close();
  stopWatch_.Cancel();
  if (stopFd_ >= 0) ::close(stopFd_);
  ::close(listener_);  // only now: the accept loop may hold the session while it accepts
}

bool SessionEndpoint::enter(int max, bool beyondShare) {
  std::lock_guard l(mu_);
  if (closed_ || open_ >= max || (open_ > 0 && !beyondShare)) return false;
  ++open_;
  connections_.Add();
  return true;
}

void SessionEndpoint::leave() {
  std::lock_guard l(mu_);
  --open_;
}

base::Error SessionEndpoint::Close() {
  std::call_once(close_, [this] {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cancel_();  // ends the session's runs and wakes its reads
    if (auto table = table_.lock()) {
      std::lock_guard l(table->mu);
      table->sessions.erase(id_);
      if (table->epfd >= 0) (void)::epoll_ctl(table->epfd, EPOLL_CTL_DEL, listener_, nullptr);
    }
    ::shutdown(listener_, SHUT_RDWR);
    connections_.Wait();
    slots_->Forget(id_);
    base::Error fileErr, dirErr;
    if (::unlink(pipeName_.c_str()) != 0 && errno != ENOENT)
      fileErr = base::Errorf("remove broker socket: %w", base::Errno(errno));
    if (::rmdir(socketDir_.c_str()) != 0 && errno != ENOENT)
      dirErr = base::Errorf("remove broker socket directory: %w", base::Errno(errno));
    closeErr_ = base::Join(fileErr, dirErr);
  });
  return std::exchange(closeErr_, {});
}

Host::Host(const base::Context& ctx, std::string folder, std::string realPath, int velocliFd, LogFunc log,
           const HostOptions& opts)
    : table_(std::make_shared<sessionTable>()),
      folder_(std::move(folder)),
      realVELOCLI_(std::move(realPath)),
      velocliFd_(velocliFd),
      log_(log ? std::move(log) : LogFunc([](std::string_view) {})),
      opts_(opts),
      slots_(std::make_shared<runSlots>(opts.MaxRuns, opts.TurnKept, opts.Clock ? *opts.Clock : base::RealClock())),
      anonDir_(base::fs::Dir(base::fs::PrivateTempDirPath())) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  table_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{.events = EPOLLIN, .data = {.u64 = 0}};
  (void)::epoll_ctl(table_->epfd, EPOLL_CTL_ADD, wakeFd_, &ev);
  handlers_ = std::make_unique<base::TaskGroup>(ctx_);
  // The end of the context, the parent's too, stops the accepting.
  stopWatch_ = ctx_.Done().OnFire([this] { wake(wakeFd_); });
  acceptor_ = std::thread([this] { serve(); });
}

Host::~Host() {
  (void)Close();
  if (velocliFd_ >= 0) ::close(velocliFd_);
}

std::string Host::VelocliDir() const { return base::fs::Dir(realVELOCLI_); }

base::Result<std::shared_ptr<SessionEndpoint>> Host::OpenSession(
    std::shared_ptr<const adk::sandbox::accessmap::Map> access) {
  if (ctx_.Err()) return std::unexpected(base::New("velocli broker is closed"));
  auto token = randomHex(32);
  if (!token) return std::unexpected(base::Errorf("generate broker token: %w", token.error()));
  auto dir = base::fs::MkdirTemp(folder_, "s-");
  if (!dir) return std::unexpected(base::Errorf("create broker socket directory: %w", dir.error()));
  const std::string socketPath = *dir + "/broker.sock";
  auto undo = [&](int fd) {
    if (fd >= 0) ::close(fd);
    ::unlink(socketPath.c_str());
    ::rmdir(dir->c_str());
  };
  if (base::Error err = validateBrokerConfig(realVELOCLI_, socketPath, *token)) {
    undo(-1);
    return std::unexpected(err);
  }
  auto addr = base::UnixAddress::Of(socketPath);
  if (!addr) {
    undo(-1);
    return std::unexpected(base::Errorf("listen on broker socket: %w", addr.error()));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, addr->Addr(), addr->Len()) != 0 || ::listen(fd, 128) != 0) {
    const int e = errno;
    undo(fd);
    return std::unexpected(base::Errorf("listen on broker socket: %w", base::Errno(e)));
  }
  if (::chmod(socketPath.c_str(), 0600) != 0) {
    const int e = errno;
    undo(fd);
    return std::unexpected(base::Errorf("secure broker socket: %w", base::Errno(e)));
  }
  std::lock_guard l(table_->mu);
  if (table_->closed) {
    undo(fd);
    return std::unexpected(base::New("velocli broker is closed"));
  }
  const uint64_t id = ++table_->nextID;
  auto s = std::shared_ptr<SessionEndpoint>(
      new SessionEndpoint(ctx_, table_, slots_, id, fd, socketPath, *token, std::move(access)));
  table_->sessions[id] = s;
  epoll_event ev{.events = EPOLLIN, .data = {.u64 = id}};
  (void)::epoll_ctl(table_->epfd, EPOLL_CTL_ADD, fd, &ev);
  return s;
}

void Host::serve() {
  pthread_setname_np(pthread_self(), "velocli-broker");
  epoll_event events[16];
  while (!ctx_.Err()) {
    const int n = ::epoll_wait(table_->epfd, events, 16, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_(base::Sprintf("velocli broker: accept: %v\n", base::Errno(errno)));
      break;
    }
    for (int i = 0; i < n && !ctx_.Err(); ++i) {
      if (events[i].data.u64 == 0) continue;
      std::shared_ptr<SessionEndpoint> s;
      {
        std::lock_guard l(table_->mu);
        if (auto it = table_->sessions.find(events[i].data.u64); it != table_->sessions.end()) s = it->second;
      }
      if (s) acceptFrom(s);
    }
  }
  done_.Fire();
}

void Host::acceptFrom(const std::shared_ptr<SessionEndpoint>& s) {
  for (;;) {
    const int fd = ::accept4(s->listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINVAL)  // EINVAL: the session is closed
        log_(base::Sprintf("velocli broker: accept: %v\n", base::Errno(errno)));
      return;
    }
    const uint64_t acceptedAt = bootTicks();
    // Only this loop counts connections in, so what it reads stays true until it adds one: a
    // session with some open already leaves a session's share of the places to the sessions
    // with none.
    const int open = open_.load();
    const bool beyondShare = open < opts_.MaxConnections - opts_.MaxConnectionsPerSession;
    if (open >= opts_.MaxConnections || !s->enter(opts_.MaxConnectionsPerSession, beyondShare)) {
      ::close(fd);
      continue;
    }
    open_.fetch_add(1);
    // A thread of the broker's own for each: what it waits for is a confined peer, which no
    // thread of the shared pool waits on. Their number is bounded by the connections'.
    if (!handlers_->GoOwnThread([this, s, fd, acceptedAt](const base::Context&) {
          pthread_setname_np(pthread_self(), "velocli-conn");
          handleConnection(s, fd, acceptedAt);
        })) {
      s->leave();
      s->connections_.Done();
      open_.fetch_sub(1);
      ::close(fd);
    }
  }
}

void Host::handleConnection(const std::shared_ptr<SessionEndpoint>& s, int fd, uint64_t acceptedAt) {
  // The connection counts against its session, and holds its slot, until it closes.
  struct counted {
    Host& h;
    SessionEndpoint& s;
    ~counted() {
      h.open_.fetch_sub(1);
      s.leave();
      s.connections_.Done();
    }
  } count{*this, *s};
  UnixConn conn(fd);

  if (base::Error err = validatePeerUser(conn)) {
    log_(base::Sprintf("velocli broker: reject peer: %v\n", err));
    return;
  }
  auto pidfd = peerProcess(conn, acceptedAt, opts_.PeerPidFdFromSocket);
  if (!pidfd) {
    log_(base::Sprintf("velocli broker: reject peer: %v\n", pidfd.error()));
    return;
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } peer{*pidfd};
  // Whatever the server's rights, a request's files are reached with those its sandbox passed.
  withoutFileOverrides narrowed;
  peerIO io(conn, s->stopFd_, peer.fd);
  io.SetDeadline(std::chrono::steady_clock::now() + opts_.ReadLimit);
  brokerRequest req;
  if (base::Error err = readFrame(io, req)) {
    log_(base::Sprintf("velocli broker: read request: %v\n", err));
    return;
  }
  // An answer before a run (a refusal, a grant, the broker busy) gets the read's time again.
  io.SetDeadline(std::chrono::steady_clock::now() + opts_.ReadLimit);
  // The files an export names come as descriptors its proxy opened inside the sandbox: the input
  // for reading, then the output's folder, then the output itself when it is a folder already.
  // What is not one of these was closed as it came.
  struct files {
    std::vector<int> fds;
    ~files() {
      for (int f : fds) ::close(f);
    }
  } passed{conn.TakeFiles()};
  if (validateRequest(req, s->Token())) return reply(io, refusal(usageText), log_);
  auto inv = s->policy_.validateInvocation(req);
  if (!inv || conn.Refused() || !passedAsNamed(*inv, passed.fds)) return reply(io, refusal(usageText), log_);
  if (inv->grant) return reply(io, grantAnswer(inv->args[1]), log_);
  if (auto busy = slots_->Take(s->id_)) return reply(io, busyAnswer(*slots_, *busy), log_);
  slotHold slot(*slots_, s->id_);
  runInvocation(*s, io, peer.fd, req, *inv, passed.fds);
}

std::map<std::string, std::string> Host::velocliEnvironment(const SessionEndpoint& s, const brokerRequest& req) const {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(entry.substr(0, eq));
    if (velocliGets(name)) env.emplace(name, std::string(entry.substr(eq + 1)));  // the first entry of a name counts
  }
  auto writable = [&s](const std::string& p) { return s.policy_.Writable(p); };
  // Only the system's folders: the server's PATH may hold a folder another session writes (a home's
  // ~/.cargo/bin), where a file named as the suite would be taken for it.
  env["PATH"] = velocliPath(base::Join(adk::sandbox::pty::SystemProgramFolders(), ":"), writable);
  // A suite configured where the session's commands may write is no suite of the user's.
  if (const char* suite = std::getenv("VELOCLI_PATH"); suite && suite[0] == '/' && !writable(suite))
    env["VELOCLI_PATH"] = suite;
  for (const char* name : kForwardedVars) {
    if (auto it = req.Env.find(name); it != req.Env.end()) env[name] = it->second;
  }
  // velocli's own children reach the broker as the session's sandboxed commands do.
  env[BrokerPipeEnv] = s.PipeName();
  env[BrokerTokenEnv] = s.Token();
  return env;
}

void Host::runInvocation(SessionEndpoint& s, peerIO& io, int peerPidFd, const brokerRequest& req,
                         const sessionPolicy::invocation& inv, const std::vector<int>& files) {
  UnixConn& conn = io.Conn();
  if (s.policy_.Writable(realVELOCLI_))
    return reply(io, refusal(base::Sprintf("velocli lies where the session's commands may write: %s", realVELOCLI_), 126),
                 log_);
  // velocli reads and writes only in a stage of the broker's own: the session's input is copied
  // in from the descriptor its sandbox passed, and what velocli made is handed back for the
  // sandbox's proxy to place, so that nothing is read or written that the sandbox itself could not.
  // The stage goes with this function, whichever way it ends.
  auto stage = runStage::Make(folder_);
  if (!stage) return reply(io, refusal(stage.error().Text(), 126), log_);
  const sessionAccess& access = s.policy_.Access();
  std::vector<std::string> args = inv.args;
  std::optional<outputTarget> target;
  if (inv.input) {
    const copyBounds bounds{.maxBytes = opts_.MaxInputBytes,
                            .deadline = std::chrono::steady_clock::now() + opts_.StageLimit,
                            .ctx = &s.ctx_,
                            .peerFd = conn.FD(),
                            .peerPidFd = peerPidFd};
    // Judged in its folder as the broker reaches it below the session's root.
    auto folder = openBeneath(inv.input->root->fd, base::fs::Dir(inv.input->rel), O_PATH | O_DIRECTORY);
    auto staged = folder ? (*stage)->CopyIn(files[0], *folder, inv.input->path, access, bounds)
                         : base::Result<std::string>(std::unexpected(folder.error()));
    if (folder) ::close(*folder);
    io.SetDeadline(std::chrono::steady_clock::now() + opts_.ReadLimit);  // for a refusal of it
    if (!staged) {
      if (staged.error() == errInputTooLarge) return reply(io, refusal(errInputTooLarge.Text()), log_);
      if (base::Is(staged.error(), base::DeadlineExceeded)) return reply(io, refusal("velocli input staging timed out"), log_);
      if (base::Is(staged.error(), base::Canceled)) return;
      log_(base::Sprintf("velocli broker: stage input: %v\n", staged.error()));
      return reply(io, refusal(usageText), log_);
    }
    args[inv.inputArg] = *staged;
  }
  if (inv.output) {
    // The output goes by the name the policy judged, into the folder that was passed as its own.
    target = outputTarget{.parentFd = files[1],
                          .name = base::fs::Base(inv.output->path),
                          .dirFd = files.size() > 2 ? files[2] : -1,
                          .path = inv.output->path};
    auto staged = (*stage)->PrepareOutput(inv.output->path, target->dirFd >= 0);
    if (!staged) {
      log_(base::Sprintf("velocli broker: stage output: %v\n", staged.error()));
      return reply(io, refusal(usageText), log_);
    }
    args[inv.outputArg] = *staged;
  }

  bool quilloContext = false;
  if (auto it = req.Env.find("TMP_QU_UUID"); it != req.Env.end()) quilloContext = !it->second.empty();
  log_(base::Sprintf("velocli broker: launching arg_count=%d quillo_context=%t\n", req.Args.size(), quilloContext));

  // velocli runs from the file checked at the start, whatever its name holds by now.
  velocliRun run = runVelocli(conn, peerPidFd,
                              adk::sandbox::pty::SpawnRequest{.Program = "/proc/self/fd/3",
                                                              .Args = std::move(args),
                                                              .Cwd = (*stage)->Dir(),
                                                              .Env = velocliEnvironment(s, req),
                                                              .Arg0 = realVELOCLI_,
                                                              .ExtraFiles = {velocliFd_}},
                              s.ctx_, opts_);
  (*stage)->DropInput();  // its disk is not held through the hand-back
  // The answer and the whole hand-back after it within their time: a peer that reads slowly
  // holds its slot and stage no longer.
  io.SetDeadline(std::chrono::steady_clock::now() + opts_.HandBackLimit);
  if (run.startErr) return reply(io, refusal(run.startErr.Text(), 126), log_);
  if (!run.answered) return;  // a peer that is gone is handed nothing

  brokerResponse resp{.Version = ProtocolVersion,
                      .ExitCode = processExitCode(run.waitErr),
                      .Stdout = {(*stage)->Rewrite(run.out.Bytes())},
                      .Stderr = {(*stage)->Rewrite(run.err.Bytes())}};
  if (run.out.Truncated() || run.err.Truncated()) {
    resp.ExitCode = 125;
    resp.Error = "velocli output exceeded broker capture limit";
  }
  std::vector<brokerHandBack> made;
  if (run.timedOut) {
    resp.ExitCode = 124;
    resp.Error = errTimedOut.Text();
  } else if (target) {
    auto entries = (*stage)->HandBack(
        *target, access,
        handBackBounds{.maxEntries = opts_.MaxHandBackEntries, .maxBytes = opts_.MaxHandBackBytes});
    if (entries) {
      made = std::move(*entries);
    } else if (entries.error() == errHandBackTooLarge) {
      resp.ExitCode = 125;
      resp.Error = errHandBackTooLarge.Text();
    } else {
      log_(base::Sprintf("velocli broker: hand back output: %v\n", entries.error()));
      resp.ExitCode = 125;
      resp.Error = base::Sprintf("velocli output was not placed in the workspace: %v", entries.error());
    }
  }
  if (run.waitErr && !base::As<adk::sandbox::pty::ExitError>(run.waitErr) && resp.Error.empty())
    resp.Error = run.waitErr.Text();
  if (base::Error err = writeFrame(io, resp)) {
    log_(base::Sprintf("velocli broker: write response: %v\n", err));
    return;
  }
  if (made.empty()) return;
  // Each file goes as a copy of no name, made as it is handed back: its descriptor's link names
  // nothing of the broker's, and the stage's file is gone as its copy is.
  copyBounds bounds{.maxBytes = opts_.MaxHandBackBytes,
                    .deadline = io.Deadline(),
                    .ctx = &s.ctx_,
                    .peerFd = conn.FD(),
                    .peerPidFd = peerPidFd};
  for (const auto& e : made) {
    if (e.Kind == "file") {
      auto fd = (*stage)->HandOut(e, anonDir_, bounds);
      if (!fd) {
        log_(base::Sprintf("velocli broker: hand back output: %v\n", fd.error()));
        return;  // the proxy sees the hand-back break off
      }
      (*stage)->Drop(e);  // its disk is the copy's from here on
      struct stat st {};
      if (::fstat(*fd, &st) == 0) bounds.maxBytes -= st.st_size;
      conn.AttachFiles({*fd});
      base::Error err = writeFrame(io, e);
      ::close(*fd);
      if (err) return log_(base::Sprintf("velocli broker: hand back output: %v\n", err));
    } else if (base::Error err = writeFrame(io, e)) {
      return log_(base::Sprintf("velocli broker: hand back output: %v\n", err));
    }
  }
  // The descriptors passed keep what they name: the stage goes before the proxy is told the end.
  stage->reset();
  if (base::Error err = writeFrame(io, brokerHandBack{.Kind = "end"}))
    log_(base::Sprintf("velocli broker: hand back output: %v\n", err));
}

base::Error Host::Close() {
  std::call_once(close_, [this] {
    cancel_();
    if (acceptor_.joinable()) acceptor_.join();
    handlers_->Wait();
    stopWatch_.Cancel();
    std::map<uint64_t, std::shared_ptr<SessionEndpoint>> sessions;
    {
      std::lock_guard l(table_->mu);
      table_->closed = true;
      sessions = table_->sessions;
    }
    std::vector<base::Error> errs;
    for (auto& [id, s] : sessions) errs.push_back(s->Close());
    {
      std::lock_guard l(table_->mu);
      if (table_->epfd >= 0) ::close(table_->epfd);
      table_->epfd = -1;
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (base::Error err = base::fs::RemoveAll(folder_))
      errs.push_back(base::Errorf("remove broker directory: %w", err));
    closeErr_ = base::Join(std::move(errs));
  });
  return std::exchange(closeErr_, {});
}

base::Result<std::unique_ptr<Host>> StartHost(const base::Context& ctx, const std::string& realPath, LogFunc log,
                                              const HostOptions& opts) {
  auto velocliFd = openRealVELOCLI(realPath);
  if (!velocliFd) return std::unexpected(velocliFd.error());
  struct fdCloser {
    int fd;
    ~fdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } pinned{*velocliFd};
  // Its canonical path is what the sessions' writable parts are held against.
  auto canonical = canonicalPolicyPath(realPath, "");
  const std::string velocli = canonical ? *canonical : realPath;
  std::string parent = opts.Folder;
  if (parent.empty()) {
    auto priv = base::fs::PrivateTempDir();
    if (!priv) return std::unexpected(base::Errorf("create broker socket directory: %w", priv.error()));
    parent = *priv;
  }
  std::string pattern = base::Sprintf("%s/quillo-velo-broker-%d-XXXXXX", parent, ::getpid());
  if (!::mkdtemp(pattern.data()))
    return std::unexpected(base::Errorf("create broker socket directory: %w", base::Errno(errno)));
  const std::string dir = pattern;
  if (::chmod(dir.c_str(), 0700) != 0) {
    const int e = errno;
    ::rmdir(dir.c_str());
    return std::unexpected(base::Errorf("secure broker socket directory: %w", base::Errno(e)));
  }
  return std::unique_ptr<Host>(new Host(ctx, dir, velocli, std::exchange(pinned.fd, -1), std::move(log), opts));
}

}  // namespace quillo::internal::veloclibroker
