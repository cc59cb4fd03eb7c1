#include "velocli/parentverify/parentverify.h"

#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string_view>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "velocli/textcase/textcase.h"

namespace velocli::parentverify {

using internal::ChainEntry;

namespace {

constexpr std::string_view kRefused = "错误：不支持非Orvane应用调用本程序。";
constexpr std::string_view kAssistantNames[] = {"veloparley", "veloparleyv7", "Velo Quillo"};
// The executable's path is read into a buffer of this many bytes, as the system call it stands for.
constexpr size_t kPathBytes = 4096;

// lastComponent is the path's last name; none for a path without one ("", "/", "a/..").
std::optional<std::string> lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::string displayName(const std::string& path) { return lastComponent(path).value_or("unknown"); }

std::string refused(std::string_view reason) { return std::string(kRefused) + std::string(reason) + "\n"; }

bool isAssistant(const std::string& path) {
  const auto name = lastComponent(path);
  if (!name) return false;
  for (std::string_view n : kAssistantNames) {
    if (textcase::equal_fold_ascii(*name, n)) return true;
  }
  return false;
}

// canonical is the path with its links resolved; none when it does not lead to a file.
std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

const char* TrustedDir() { return VELOCLI_TRUSTED_DIR; }

namespace {

// procStat is what /proc/<pid>/stat tells of a process's place: its parent and its session.
struct procStat {
  unsigned long ppid = 0;
  unsigned long session = 0;
};

std::optional<procStat> readStat(uint32_t pid) {
  auto stat = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ppid pgrp session ...": the name may hold spaces and parentheses, so read
  // after the last ")".
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  procStat st;
  char state = 0;
  long pgrp = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %lu %ld %lu", &state, &st.ppid, &pgrp, &st.session) != 4) {
    return std::nullopt;
  }
  return st;
}

}  // namespace

std::optional<uint32_t> get_parent_of(uint32_t pid) {
  const auto st = readStat(pid);
  if (!st || st->ppid == 0 || st->ppid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(st->ppid);
}

bool leads_session(uint32_t pid) {
  const auto st = readStat(pid);
  return st && st->session == pid;
}

std::optional<uint32_t> owner_of(uint32_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

std::optional<std::string> proc_pidpath(uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[kPathBytes];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return base::utf8::ToValid(std::string_view(buf, static_cast<size_t>(n)));
}

bool is_orvane_signed(const std::string& path) {
  const auto trusted = canonical(TrustedDir());
  const auto exe = canonical(path);
  if (!trusted || !exe) return false;
  const std::string prefix = trusted->ends_with('/') ? *trusted : *trusted + "/";
  return exe->starts_with(prefix);
}

bool is_system_shell(const std::string& path) { return path == "/usr/bin/bash" || path == "/bin/bash"; }

namespace internal {

WalkResult Walk(uint32_t self, const Processes& procs, const Signer& signer) {
  WalkResult r;
  auto current = procs.parent_of(self);
  if (!current) {
    r.refusal = refused("无法获取父进程 PID");
    return r;
  }
  std::set<uint32_t> visited;
  for (;;) {
    if (!visited.insert(*current).second) {
      r.refusal = refused("进程链存在循环引用");
      return r;
    }
    // Process 1 and another user's process end the walk without their paths, which a user may
    // not read.
    if (*current == 1) {
      r.chain.push_back({1, "", true});
      return r;
    }
    if (procs.owner_of) {
      if (auto owner = procs.owner_of(*current); owner && *owner != procs.user) {
        r.chain.push_back({*current, "", true});
        return r;
      }
    }
    auto path = procs.path_of(*current);
    if (!path) {
      r.refusal = refused(base::Sprintf("无法获取进程(PID=%d)路径", *current));
      return r;
    }
    r.chain.push_back({*current, std::move(*path)});
    ChainEntry& e = r.chain.back();
    if (procs.leads_session && procs.leads_session(*current) && !signer.is_signed(e.path) &&
        !signer.is_shell(e.path)) {
      e.boundary = true;
      return r;
    }
    auto parent = procs.parent_of(*current);
    if (!parent) return r;
    current = parent;
  }
}

std::optional<std::string> Check(const std::vector<ChainEntry>& chain, const Signer& signer) {
  if (chain.empty()) return refused("祖先链过短，缺少Quillo层");
  const ChainEntry& top = chain.back();
  if (top.pid != 1 && !top.boundary && !textcase::equal_fold_ascii(displayName(top.path), "launchd")) {
    return refused(base::Sprintf("链顶应为 launchd，实际为 %s (PID=%d) path=\"%s\"", displayName(top.path),
                                 top.pid, top.path));
  }
  if (chain.size() >= 2) {
    const ChainEntry& app = chain[chain.size() - 2];
    if (!isAssistant(app.path) || !signer.is_signed(app.path)) return refused("");
    for (size_t i = chain.size() - 2; i-- > 0;) {
      const ChainEntry& e = chain[i];
      if (signer.is_signed(e.path) || signer.is_shell(e.path)) continue;
      return refused(base::Sprintf("中间层 %s (PID=%d) path=\"%s\" 既非Orvane签名也非 bash",
                                   displayName(e.path), e.pid, e.path));
    }
  }
  if (chain.size() == 1) return refused("祖先链过短，缺少Quillo层");
  return std::nullopt;
}

std::optional<std::string> Verify(uint32_t self, const Processes& procs, const Signer& signer) {
  WalkResult walked = Walk(self, procs, signer);
  if (walked.refusal) return walked.refusal;
  return Check(walked.chain, signer);
}

}  // namespace internal

void verify_parent_or_exit() {
  const internal::Processes procs{.parent_of = get_parent_of,
                                  .path_of = proc_pidpath,
                                  .owner_of = owner_of,
                                  .leads_session = leads_session,
                                  .user = static_cast<uint32_t>(::geteuid())};
  const internal::Signer signer{.is_signed = is_orvane_signed, .is_shell = is_system_shell};
  const auto refusal = internal::Verify(static_cast<uint32_t>(::getpid()), procs, signer);
  if (!refusal) return;
  std::string_view rest = *refusal;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) break;  // nowhere to say it: the status alone tells
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::_Exit(1);
}

}  // namespace velocli::parentverify
