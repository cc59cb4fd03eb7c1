#include "quillo/memory/holder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/owner_lock.h"

namespace quillo::memory {

namespace {

// parsedHolder is a holder text split into its fields.
struct parsedHolder {
  int64_t pid = 0;
  uint64_t start = 0;
  std::string ns;
  std::string boot;
  std::string machine;
};

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// parseHolder reads "<pid>:<start>:<pidns>:<boot>:<machine>"; the machine is the rest.
std::optional<parsedHolder> parseHolder(std::string_view text) {
  parsedHolder h;
  std::string_view fields[4];
  for (auto& f : fields) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    f = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (!parseNumber(fields[0], h.pid) || h.pid <= 0 || !parseNumber(fields[1], h.start) ||
      !isDigits(fields[2]) || fields[3].empty() || text.empty()) {
    return std::nullopt;
  }
  h.ns = fields[2];
  h.boot = fields[3];
  h.machine = text;
  return h;
}

// readSmall reads a small file of /proc or /etc; errno tells why it could not.
std::optional<std::string> readSmall(const std::string& path, int& err) {
  const int fd = base::fs::RetryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = base::fs::RetryEINTR([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string trimmedFile(const std::string& path) {
  int err = 0;
  auto text = readSmall(path, err);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

// machineID names this machine: its machine id, else its host name.
std::string machineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (std::string id = trimmedFile(path); !id.empty()) return id;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "";
}

std::string bootID() { return trimmedFile("/proc/sys/kernel/random/boot_id"); }

// pidNamespace is the inode number of a process's pid namespace ("pid:[4026531836]").
std::string pidNamespace(int64_t pid) {
  auto link = base::fs::Readlink("/proc/" + std::to_string(pid) + "/ns/pid");
  if (!link) return "";
  const size_t open = link->find('['), close = link->rfind(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return "";
  std::string ns = link->substr(open + 1, close - open - 1);
  return isDigits(ns) ? ns : "";
}

// procStart is a process's state letter and start time as /proc/<pid>/stat tells them.
struct procStart {
  char state = 0;
  uint64_t start = 0;
};
enum class procLookup { Found, Ended, Unreadable };

procLookup readProcStart(int64_t pid, procStart& out) {
  int err = 0;
  auto stat = readSmall("/proc/" + std::to_string(pid) + "/stat", err);
  if (!stat) return err == ENOENT || err == ESRCH ? procLookup::Ended : procLookup::Unreadable;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the last
  // ")"; the start time is the 20th field after it.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return procLookup::Unreadable;
  const std::vector<std::string> fields = base::Fields(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 20 || fields[0].size() != 1 || !parseNumber(fields[19], out.start)) {
    return procLookup::Unreadable;
  }
  out.state = fields[0][0];
  return procLookup::Found;
}

struct selfIdentity {
  int64_t pid = 0;
  std::string text;
  std::optional<parsedHolder> parts;
};

}  // namespace

std::optional<std::string> HolderOf(int64_t pid) {
  procStart st;
  if (pid <= 0 || readProcStart(pid, st) != procLookup::Found || st.state == 'Z' || st.state == 'X') {
    return std::nullopt;
  }
  const std::string ns = pidNamespace(pid), boot = bootID(), machine = machineID();
  if (ns.empty() || boot.empty() || machine.empty()) return std::nullopt;
  return std::to_string(pid) + ":" + std::to_string(st.start) + ":" + ns + ":" + boot + ":" + machine;
}

namespace {

// self is this process's identity; a forked child makes its own.
const selfIdentity& self() {
  static std::mutex mu;
  static selfIdentity cached;
  std::lock_guard g(mu);
  const int64_t pid = ::getpid();
  if (cached.pid != pid) {
    cached.pid = pid;
    cached.text = HolderOf(pid).value_or("");
    cached.parts = parseHolder(cached.text);
  }
  return cached;
}

}  // namespace

const std::string& SelfHolder() { return self().text; }

namespace {

constexpr std::string_view kLockPrefix = "lock:";

// lockHolder is a lock holder text split: "lock:<pid>:<name of its file>".
struct lockHolder {
  int64_t pid = 0;
  std::string_view name;
};

std::optional<lockHolder> parseLockHolder(std::string_view text) {
  if (!text.starts_with(kLockPrefix)) return std::nullopt;
  text.remove_prefix(kLockPrefix.size());
  const size_t colon = text.find(':');
  lockHolder h;
  if (colon == std::string_view::npos || !parseNumber(text.substr(0, colon), h.pid) || h.pid <= 0) {
    return std::nullopt;
  }
  h.name = text.substr(colon + 1);
  if (!base::IsOwnerName(h.name)) return std::nullopt;
  return h;
}

}  // namespace

std::string HolderLockDir(std::string_view dbPath) {
  return base::fs::Join({base::fs::Dir(dbPath), "holders"});
}

base::Result<std::unique_ptr<HolderLock>> HolderLock::Take(const std::string& dir) {
  auto lock = base::OwnerLock::Take(dir);
  if (!lock) return std::unexpected(base::Errorf("memory holder: %w", lock.error()));
  std::string holder = std::string(kLockPrefix) + std::to_string(::getpid()) + ":" + (*lock)->Name();
  return std::unique_ptr<HolderLock>(new HolderLock(std::move(*lock), std::move(holder)));
}

int64_t HolderPid(std::string_view holder) {
  if (auto l = parseLockHolder(holder)) return l->pid;
  auto h = parseHolder(holder);
  return h ? h->pid : 0;
}

HolderState CheckHolder(std::string_view holder, const std::string& lockDir) {
  if (holder.starts_with(kLockPrefix)) {
    auto l = parseLockHolder(holder);
    if (!l) return HolderState::Unknown;
    switch (base::CheckOwner(lockDir, l->name)) {
      case base::OwnerState::Alive:
        return HolderState::Alive;
      case base::OwnerState::Gone:
        return HolderState::Gone;
      case base::OwnerState::Unknown:
        break;
    }
    return HolderState::Unknown;
  }
  auto h = parseHolder(holder);
  const selfIdentity& me = self();
  if (!h || !me.parts) return HolderState::Unknown;
  // Another machine's processes are not ours to see; this machine booted again, all of its
  // processes before the boot have ended.
  if (h->machine != me.parts->machine) return HolderState::Unknown;
  if (h->boot != me.parts->boot) return HolderState::Gone;
  if (h->ns != me.parts->ns) return HolderState::Unknown;
  if (h->pid == me.parts->pid) return h->start == me.parts->start ? HolderState::Alive : HolderState::Gone;
  procStart st;
  switch (readProcStart(h->pid, st)) {
    case procLookup::Ended:
      return HolderState::Gone;
    case procLookup::Unreadable:
      return HolderState::Unknown;
    case procLookup::Found:
      break;
  }
  // A zombie has ended, whoever has yet to reap it; a different start time is another process.
  if (st.state == 'Z' || st.state == 'X' || st.start != h->start) return HolderState::Gone;
  return HolderState::Alive;
}

}  // namespace quillo::memory
