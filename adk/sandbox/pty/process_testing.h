// Helpers for tests that start real processes: read a stream to its end, list the live members of a
// process group, and wait (on pidfds, without sleeping) until given processes have ended.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"

namespace adk::sandbox::pty::testing {

inline std::string ReadAllText(base::Reader& r) {
  auto got = base::ReadAll(r);
  return got.value_or("<read failed: " + (got ? std::string() : got.error().Text()) + ">");
}

// ReadUntil reads r until its text so far contains want (true) or the stream ends (false).
inline bool ReadUntil(base::Reader& r, const std::string& want, std::string* seen = nullptr) {
  std::string text;
  char buf[4096];
  bool found = false;
  while (!found) {
    auto n = r.Read(buf);
    if (!n) break;
    text.append(buf, *n);
    found = text.find(want) != std::string::npos;
  }
  if (seen) *seen = text;
  return found;
}

struct procStat {
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
};

inline bool readProcStat(int pid, procStat* out) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  rest >> out->state >> out->ppid >> out->pgrp >> out->session;
  return static_cast<bool>(rest);
}

// forEachProcess calls fn with each process of /proc and what its stat line says.
template <class Fn>
void forEachProcess(Fn fn) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    procStat st;
    if (*end == '\0' && pid > 0 && readProcStat(static_cast<int>(pid), &st)) fn(static_cast<int>(pid), st);
  }
  ::closedir(d);
}

// LiveMembers are the processes of a group that have not ended (zombies left out).
inline std::vector<int> LiveMembers(int pgid) {
  std::vector<int> out;
  forEachProcess([&](int pid, const procStat& st) {
    if (st.pgrp == pgid && st.state != 'Z' && st.state != 'X') out.push_back(pid);
  });
  return out;
}

// Descendants are the live processes below pid (its children, theirs, ...), pid included.
inline std::vector<int> Descendants(int pid) {
  std::vector<std::pair<int, int>> all;  // pid, parent
  forEachProcess([&](int p, const procStat& st) {
    if (st.state != 'Z') all.emplace_back(p, st.ppid);
  });
  std::vector<int> out = {pid};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& [p, parent] : all) {
      if (parent == out[i]) out.push_back(p);
    }
  }
  return out;
}

// ProcessWithArgument is the live process one of whose arguments is arg, as this machine's /proc
// numbers it; 0 when none. A child in a pid namespace of its own knows only that namespace's
// number for itself: a test finds it by what it was started with.
inline int ProcessWithArgument(const std::string& arg) {
  int found = 0;
  forEachProcess([&](int pid, const procStat&) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::string word; !found && std::getline(f, word, '\0');)
      if (word == arg) found = pid;
  });
  return found;
}

// ZombieChildrenOf are the children of pid that ended and were never reaped.
inline std::vector<int> ZombieChildrenOf(int pid) {
  std::vector<int> out;
  forEachProcess([&](int p, const procStat& st) {
    if (st.state == 'Z' && st.ppid == pid) out.push_back(p);
  });
  return out;
}

// OpenDescriptors is what this process has open: each descriptor with what it is open on (its
// link, and for the objects whose links all read alike, "anon_inode:[pidfd]" and the like, what
// tells them apart: their inode, process or event id).
inline std::set<std::pair<int, std::string>> OpenDescriptors() {
  std::set<std::pair<int, std::string>> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    if (what.starts_with("anon_inode:")) {
      std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
      for (std::string line; std::getline(info, line);)
        if (line.starts_with("ino:") || line.starts_with("Pid:") || line.starts_with("eventfd-id:"))
          what += " " + line;
    }
    out.emplace(fd, std::move(what));
  }
  ::closedir(dir);
  return out;
}

// OpenedSince is how many descriptors are open now that were not among before: what the process's
// other threads closed meanwhile (the process loop closes an ended child's descriptors when it gets
// to it) counts nothing, as a plain count of what is open would.
inline int64_t OpenedSince(const std::set<std::pair<int, std::string>>& before) {
  int64_t n = 0;
  for (const auto& d : OpenDescriptors())
    if (!before.contains(d)) ++n;
  return n;
}

// WaitAllEnded waits until every process of pids has ended, at most bound; false when one outlived it.
inline bool WaitAllEnded(const std::vector<int>& pids, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (int pid : pids) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // already gone
    struct pollfd p = {fd, POLLIN, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    ::close(fd);
    if (n <= 0) {
      procStat st;
      if (readProcStat(pid, &st) && st.state != 'Z') return false;
    }
  }
  return true;
}

}  // namespace adk::sandbox::pty::testing
