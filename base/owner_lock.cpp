#include "base/owner_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/uuid.h"

namespace base {

namespace {

constexpr std::string_view kNewPrefix = ".new-";
constexpr size_t kNameSize = 32;
// A file still under its new name this long after it was made belongs to an owner that died
// between making and naming it (a few system calls).
constexpr auto kNewFileAge = std::chrono::minutes(10);

enum class probe { Held, Free, Missing, Unknown };

// tryLock tries the lock of a file; a file found free is removed while this process holds its
// lock (and only while the path still names it).
probe tryLock(const std::string& path) {
  const int fd = fs::RetryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return errno == ENOENT ? probe::Missing : probe::Unknown;
  probe out = probe::Unknown;
  if (fs::RetryEINTR([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    struct stat mine, named;
    if (::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      (void)::unlink(path.c_str());  // best effort: a file left is found free again next time
    }
    out = probe::Free;
  } else if (errno == EWOULDBLOCK) {
    out = probe::Held;
  }
  ::close(fd);
  return out;
}

std::string newName() {
  uint8_t bytes[kNameSize / 2];
  if (!SystemRandom(bytes)) return "";
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

}  // namespace

bool IsOwnerName(std::string_view name) {
  return name.size() == kNameSize && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

OwnerState CheckOwner(const std::string& dir, std::string_view name) {
  if (dir.empty() || !IsOwnerName(name)) return OwnerState::Unknown;
  switch (tryLock(fs::Join({dir, name}))) {
    case probe::Held:
      return OwnerState::Alive;
    case probe::Free:
    case probe::Missing:
      return OwnerState::Gone;
    case probe::Unknown:
      break;
  }
  return OwnerState::Unknown;
}

Result<std::unique_ptr<OwnerLock>> OwnerLock::Take(const std::string& dir) {
  if (Error err = fs::MkdirAll(dir, 0700)) return std::unexpected(Errorf("owner lock: create %s: %w", dir, err));
  if (auto entries = fs::ReadDir(dir)) {
    const Time now = std::chrono::system_clock::now();
    for (const fs::FileInfo& e : *entries) {
      const std::string_view name = e.name;
      const bool stale = name.starts_with(kNewPrefix) && IsOwnerName(name.substr(kNewPrefix.size())) &&
                         now - e.mod_time > kNewFileAge;
      if (IsOwnerName(name) || stale) (void)tryLock(fs::Join({dir, e.name}));
    }
  }
  const std::string name = newName();
  if (name.empty()) return std::unexpected(New("owner lock: no random name"));
  const std::string made = fs::Join({dir, std::string(kNewPrefix) + name});
  const std::string path = fs::Join({dir, name});
  const int fd = fs::RetryEINTR(
      [&] { return ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) return std::unexpected(PathErr("owner lock: create", made, errno));
  auto fail = [&](std::string_view op, const std::string& p, int e) {
    (void)::unlink(made.c_str());
    ::close(fd);
    return std::unexpected(PathErr("owner lock: " + std::string(op), p, e));
  };
  if (fs::RetryEINTR([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return fail("lock", made, errno);
  if (::rename(made.c_str(), path.c_str()) != 0) return fail("name", path, errno);
  return std::unique_ptr<OwnerLock>(new OwnerLock(fd, path, name));
}

OwnerLock::~OwnerLock() {
  if (fd_ < 0) return;
  (void)::unlink(path_.c_str());  // while still locked, so no one removes a file of a new owner
  ::close(fd_);
}

std::string PrivateTempOwnersDir() { return fs::Join({fs::PrivateTempDirPath(), "owners"}); }

const std::string& PrivateTempOwner() {
  // One owner lock per private folder: TMPDIR can differ between calls (a test's scratch folder,
  // a child's variables), and a name made in one folder must carry an owner whose lock lies in
  // that same folder's "owners", or another process's sweep there finds no lock and takes the
  // name's owner for ended.
  struct owner {
    std::unique_ptr<OwnerLock> lock;
    std::string name;
  };
  static std::mutex mu;
  static auto* const taken = new std::map<std::string, owner>();  // never destroyed: names stay valid
  static const std::string none;
  const std::string root = fs::PrivateTempDirPath();
  std::lock_guard lock(mu);
  if (auto it = taken->find(root); it != taken->end()) return it->second.name;
  if (!fs::PrivateTempDir()) return none;  // the private folder is made and checked first; tried again later
  owner o;
  if (auto held = OwnerLock::Take(fs::Join({root, "owners"}))) {
    o.name = (*held)->Name();
    o.lock = std::move(*held);
  }
  return taken->emplace(root, std::move(o)).first->second.name;
}

void OwnerLock::HandOver() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string PrivateTempOwnedPrefix(std::string_view prefix) {
  const std::string& owner = PrivateTempOwner();
  if (owner.empty()) return std::string(prefix);
  return std::string(prefix) + owner + "-";
}

}  // namespace base
