#include "adk/sandbox/confined/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adk/sandbox/confined/wire.h"
#include "adk/sandbox/manager/spawn.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/kept_descriptors.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "base/time.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::confined {

const base::Error ErrNotStarted = base::New("the confined file helper could not be started");

namespace {

// opName is how an operation names itself in an error: "open /a: permission denied".
std::string_view opName(uint32_t op) {
  switch (op) {
    case wire::OpOpen:
      return "open";
    case wire::OpMkdir:
      return "mkdir";
    case wire::OpRename:
      return "rename";
    case wire::OpUnlink:
      return "remove";
    case wire::OpStat:
      return "stat";
    case wire::OpResolve:
      return "resolve";
  }
  return "request";
}

// endWait bounds how long an ending helper is waited for before it is killed.
constexpr base::Duration endWait = std::chrono::seconds(5);

}  // namespace

struct Helper::running {
  std::unique_ptr<pty::SpawnedProcess> proc;
  accessmap::OwnedFD sock;
  // The process stands between runs, idle, for as long as its session may (minutes): what it holds
  // (its socket and what the server holds for its process) is counted as kept until it ends.
  base::DescriptorHold kept;
};

struct Helper::answer {
  wire::Reply reply;
  std::string text;
  accessmap::OwnedFD fds[2];
};

Helper::Helper(Options opts) : opts_(std::move(opts)), starts_(opts_.Lifetime) {}

Helper::~Helper() {
  starts_.Close();
  (void)Close();
}

void Helper::StartInBackground() {
  if (starting_.exchange(true)) return;
  // Only on a thread of the pool free now: in a burst of runs the start would queue behind their
  // tasks (or take a thread past the pool's bound), and the first request starts it anyway.
  const bool queued = starts_.TryGo([this](const base::Context& ctx) {
    {
      std::lock_guard l(mu_);
      // What fails here is told by the next request, which starts it again; it is logged here, so
      // that a start that failed off any request's path is seen.
      if (!run_ && !ctx.Err()) {
        if (base::Error err = startLocked(ctx); err && !ctx.Err())
          rer_over::pkg::logs::WithFields({"component", "sandbox", "operation", "confined.start_in_background",
                                           "err",
                                           rer_over::pkg::diagnosticlog::SafeError(err)})
              ->Warn("the confined file helper did not start; the next file operation starts it");
      }
    }
    starting_ = false;
  });
  if (!queued) starting_ = false;
}

int Helper::PID() const {
  std::lock_guard l(mu_);
  return run_ && run_->proc ? run_->proc->PID : 0;
}

base::Error Helper::startLocked(const base::Context& ctx) {
  base::KeptScope kept;  // what a helper is started with lives as long as it, minutes
  if (!opts_.StartHelper) return base::Wrap(ErrNotStarted.Text() + ": nothing starts it", {ErrNotStarted});
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return base::Wrap(ErrNotStarted.Text() + ": socket pair: " + base::Errno(errno).Text(), {ErrNotStarted});
  accessmap::OwnedFD ours(sv[0]), theirs(sv[1]);
  auto proc = [&] {
    base::TransientScope transient;  // the sandbox's start; the spawn keeps its own records apart
    return opts_.StartHelper(ctx, theirs.get());
  }();
  if (!proc) return base::Wrap(proc.error().Text(), {ErrNotStarted, proc.error()});
  const int64_t held = 1 + (*proc)->Descriptors();
  run_ = std::make_unique<running>(
      running{.proc = std::move(*proc), .sock = std::move(ours), .kept = base::DescriptorHold(held)});
  return {};
}

std::string Helper::endLocked(bool kill) {
  if (!run_) return {};
  std::unique_ptr<running> r = std::move(run_);
  // Its end of the pair closed, the helper ends by itself; one that does not is killed.
  r->sock = accessmap::OwnedFD();
  if (!r->proc) return {};
  if (kill) (void)r->proc->Kill();  // the wait below tells how it ended
  auto [ctx, cancel] = base::WithTimeout(base::Detached(), endWait);
  if (r->proc->Wait(ctx) && ctx.Err()) {
    (void)r->proc->Kill();  // it is ended either way; the wait below tells
    auto [killed, stop] = base::WithTimeout(base::Detached(), endWait);
    (void)r->proc->Wait(killed);
    stop();
  }
  cancel();
  // What it said before it ended (the sandbox's start program refusing, say).
  std::string said;
  if (r->proc->Stderr && r->proc->ExitCode && r->proc->ExitCode().has_value())
    said = std::string(base::TrimSpace(base::ReadAll(*r->proc->Stderr, 4096).value_or("")));
  (void)r->proc->CloseStreams();  // nothing more is read from them
  return said;
}

base::Error Helper::Close() {
  starts_.Wait();
  std::lock_guard l(mu_);
  (void)endLocked(false);
  return {};
}

base::Result<Helper::answer> Helper::exchange(const base::Context& ctx, uint32_t op, uint32_t flags, uint32_t mode,
                                              std::string_view path, std::string_view other) {
  const std::string named(path);
  auto failed = [&](int e) { return std::unexpected(base::PathErr(std::string(opName(op)), named, e)); };
  if (path.empty() || path.size() > wire::MaxPath || other.size() > wire::MaxPath) return failed(ENAMETOOLONG);
  if (auto err = ctx.Err()) return std::unexpected(err);
  wire::RequestHeader h{.Op = op,
                        .Flags = flags,
                        .Mode = mode,
                        .PathLen = uint32_t(path.size()),
                        .OtherLen = uint32_t(other.size())};
  std::string request(sizeof h + path.size() + other.size(), '\0');
  std::memcpy(request.data(), &h, sizeof h);
  std::memcpy(request.data() + sizeof h, path.data(), path.size());
  if (!other.empty()) std::memcpy(request.data() + sizeof h + path.size(), other.data(), other.size());

  // What changes nothing may be asked again of a helper started anew.
  const bool again = op == wire::OpStat || op == wire::OpResolve || (op == wire::OpMkdir && (flags & wire::FlagParents)) ||
                     (op == wire::OpOpen && (flags & (O_CREAT | O_TRUNC | O_TMPFILE)) == 0);
  std::lock_guard l(mu_);
  // A helper that ended since the last request (killed, or its sandbox gone) is started again; a
  // request it ended on is asked again, once, where it left nothing changed or was never read.
  for (int attempt = 0;; ++attempt) {
    if (run_) {
      struct pollfd p = {run_->sock.get(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) (void)endLocked(false);
    }
    if (!run_) {
      if (auto err = startLocked(ctx)) return std::unexpected(err);
    }
    bool unread = false;
    auto got = roundTripLocked(ctx, request, unread);
    if (!got) {
      if ((unread || again) && attempt == 0 && !run_ && !ctx.Err()) continue;
      return std::unexpected(got.error());
    }
    if (got->reply.Err != 0) return failed(got->reply.Err);
    return got;
  }
}

base::Result<Helper::answer> Helper::roundTripLocked(const base::Context& ctx, const std::string& request,
                                                     bool& unread) {
  if (::send(run_->sock.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    const int e = errno;
    (void)endLocked(false);
    unread = e == EPIPE || e == ECONNRESET;
    return std::unexpected(base::Errorf("the confined file helper takes no request: %w", base::Errno(e)));
  }
  // The answer within the bound, or the caller's nearer deadline.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.ExchangeLimit);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::RealClock().Now());
    limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  struct pollfd p = {run_->sock.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, int(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    // Stuck on something: it is ended at once.
    (void)endLocked(true);
    if (auto err = ctx.Err()) return std::unexpected(err);
    return std::unexpected(base::Errorf("the confined file helper did not answer within %s", base::FormatDuration(limit)));
  }
  answer out;
  std::string body(wire::MaxReply, '\0');
  union {
    char buf[CMSG_SPACE(2 * sizeof(int))];
    struct cmsghdr align;
  } control;
  struct iovec iov = {body.data(), body.size()};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  ssize_t n;
  do {
    n = ::recvmsg(run_->sock.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Descriptors that came are owned before anything is judged.
  size_t got = 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (got < 2) {
        out.fds[got++] = accessmap::OwnedFD(fd);
      } else {
        ::close(fd);
      }
    }
  }
  if (n <= 0) {
    const int e = n < 0 ? errno : 0;
    const std::string said = endLocked(false);
    // A peer that ended with the request still queued resets the pair: it never read it. One
    // that read it and ended says nothing more.
    unread = e == ECONNRESET;
    if (e) return std::unexpected(base::Errorf("the confined file helper's answer: %w", base::Errno(e)));
    return std::unexpected(base::Errorf("the confined file helper ended before it answered%s",
                                        said.empty() ? std::string() : ": " + said));
  }
  if (size_t(n) < sizeof(wire::Reply) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    (void)endLocked(true);
    return std::unexpected(base::New("the confined file helper answered what it cannot have"));
  }
  std::memcpy(&out.reply, body.data(), sizeof out.reply);
  if (out.reply.Fds != got || out.reply.ResolvedLen != size_t(n) - sizeof(wire::Reply)) {
    (void)endLocked(true);
    return std::unexpected(base::New("the confined file helper answered what it cannot have"));
  }
  out.text.assign(body.data() + sizeof(wire::Reply), out.reply.ResolvedLen);
  return out;
}

namespace {

Status statusOf(const wire::Reply& r) {
  return {.Dev = r.Dev,
          .Ino = r.Ino,
          .Mode = mode_t(r.Mode),
          .Nlink = r.Nlink,
          .Size = r.Size,
          .ModTime = base::Time(std::chrono::duration_cast<base::Time::duration>(
              std::chrono::seconds(r.MtimeSec) + std::chrono::nanoseconds(r.MtimeNsec))),
          .FsType = r.FsType};
}

}  // namespace

base::Result<Opened> Helper::Open(const base::Context& ctx, std::string_view path, int flags, mode_t mode) {
  auto got = exchange(ctx, wire::OpOpen, uint32_t(flags), uint32_t(mode), path, {});
  if (!got) return std::unexpected(got.error());
  return Opened{.File = std::move(got->fds[0]), .Folder = std::move(got->fds[1]), .Of = statusOf(got->reply)};
}

base::Error Helper::Mkdir(const base::Context& ctx, std::string_view path, mode_t mode, bool parents) {
  auto got = exchange(ctx, wire::OpMkdir, parents ? wire::FlagParents : 0, uint32_t(mode), path, {});
  return got ? base::Error() : got.error();
}

base::Error Helper::Rename(const base::Context& ctx, std::string_view from, std::string_view to, unsigned flags) {
  if (to.empty()) return base::PathErr("rename", std::string(from), EINVAL);
  auto got = exchange(ctx, wire::OpRename, flags, 0, from, to);
  return got ? base::Error() : got.error();
}

base::Error Helper::Unlink(const base::Context& ctx, std::string_view path, bool folder) {
  auto got = exchange(ctx, wire::OpUnlink, folder ? AT_REMOVEDIR : 0, 0, path, {});
  return got ? base::Error() : got.error();
}

base::Result<Status> Helper::Stat(const base::Context& ctx, std::string_view path, bool follow) {
  auto got = exchange(ctx, wire::OpStat, follow ? 0 : AT_SYMLINK_NOFOLLOW, 0, path, {});
  if (!got) return std::unexpected(got.error());
  return statusOf(got->reply);
}

base::Result<std::string> Helper::Resolve(const base::Context& ctx, std::string_view path) {
  auto got = exchange(ctx, wire::OpResolve, 0, 0, path, {});
  if (!got) return std::unexpected(got.error());
  return std::move(got->text);
}

base::Result<std::vector<Entry>> ListOpen(int fd, const std::string& path) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = dup < 0 ? nullptr : ::fdopendir(dup);
  if (!dir) {
    const int e = errno;
    if (dup >= 0) ::close(dup);
    return std::unexpected(base::PathErr("open", path, e));
  }
  ::rewinddir(dir);  // from the start, wherever the descriptor was read to
  std::vector<Entry> out;
  errno = 0;
  while (const struct dirent* d = ::readdir(dir)) {
    Entry e{.Name = d->d_name};
    if (e.Name == "." || e.Name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.Looked = true;
      e.Of = {.Dev = uint64_t(st.st_dev),
              .Ino = uint64_t(st.st_ino),
              .Mode = st.st_mode,
              .Nlink = uint32_t(st.st_nlink),
              .Size = st.st_size,
              .ModTime = base::Time(std::chrono::duration_cast<base::Time::duration>(
                  std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)))};
    }
    out.push_back(std::move(e));
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return std::unexpected(base::PathErr("read", path, e));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

namespace {

// maxTreeDepth bounds how deep RemoveTree goes.
constexpr int maxTreeDepth = 64;

base::Error removeTree(const base::Context& ctx, Helper& helper, const std::string& path, int depth) {
  auto opened = helper.Open(ctx, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) {
    const auto* code = base::As<base::ErrnoError>(opened.error());
    // Not a folder (a link too): removed as the name it is.
    if (code && (code->Code() == ENOTDIR || code->Code() == ELOOP)) {
      auto err = helper.Unlink(ctx, path);
      return base::Is(err, base::ErrNotExist) ? base::Error() : err;
    }
    return base::Is(opened.error(), base::ErrNotExist) ? base::Error() : opened.error();
  }
  if (depth >= maxTreeDepth) return base::PathErr("remove", path, ELOOP);
  auto names = ListOpen(opened->File.get(), path);
  if (!names) return names.error();
  for (const auto& e : *names) {
    const std::string at = base::fs::Join({path, e.Name});
    base::Error err = e.Of.IsDir() ? removeTree(ctx, helper, at, depth + 1) : helper.Unlink(ctx, at);
    if (err && !base::Is(err, base::ErrNotExist)) return err;
  }
  auto err = helper.Unlink(ctx, path, true);
  return base::Is(err, base::ErrNotExist) ? base::Error() : err;
}

}  // namespace

base::Error RemoveTree(const base::Context& ctx, Helper& helper, const std::string& path) {
  return removeTree(ctx, helper, path, 0);
}

Start SandboxStart(domain::SharedProfile profile, std::string cwd, std::string program,
                   bool namespaceNetwork) {
  return [profile = std::move(profile), cwd = cwd.empty() ? std::string("/") : std::move(cwd),
          program = std::move(program), namespaceNetwork](
             const base::Context& ctx, int childEnd) -> base::Result<std::unique_ptr<pty::SpawnedProcess>> {
    // The one whole profile of this start, handed on to the spawn: no other copy is made of it.
    domain::PermissionProfile whole = profile.Get();
    // The helper reaches no network: its sandbox has a network namespace of its own, and nothing
    // of the profile's proxy.
    whole.Network = std::string(domain::NetworkRestricted);
    const manager::SandboxManager sandboxes{.NamespaceNetwork = namespaceNetwork};
    if (sandboxes.SelectInitial(ctx, manager::PreferenceAuto, manager::WindowsLevelDisabled, false, whole) !=
        manager::SandboxSeccomp)
      return std::unexpected(base::New("the session's sandbox profile makes no Linux sandbox"));
    std::string path = program;
    if (path.empty()) {
      auto beside = base::fs::ProgramBeside(ProgramName);
      if (!beside)
        return std::unexpected(base::Wrap(
            manager::ErrSandboxRuntimeUnavailable.Text() + ": the confined file helper " + beside.error().Text(),
            {manager::ErrSandboxRuntimeUnavailable}));
      path = std::move(*beside);
    }
    return manager::Spawn(ctx,
                          {.Profile = std::move(whole),
                           .Program = std::move(path),
                           .Args = {std::to_string(manager::SandboxExtraFD)},
                           .Cwd = cwd,
                           .Env = {"PATH=/usr/bin:/bin"},
                           .ExtraFiles = {childEnd}},
                          sandboxes);
  };
}

}  // namespace adk::sandbox::confined
