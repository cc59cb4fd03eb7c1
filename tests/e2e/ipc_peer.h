// IpcPeer drives one tallylite-ipc-peer process for the whole-program tests: a process of the suite
// on the cross-process channel with the account library's IPC and task market (tallylite/testhost).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace tests::e2e {

// OfficeNameTurn is a test's turn at one of the office suite's names: the channel lets one process
// of the machine hold each, and tests of other shards and other runs on the machine start the same
// ones. It waits until no other test's office process of that name runs, and lasts until its own has
// ended. The turn file may be another user's (a run as root beside one as a user): a lock needs no
// write access, so it is opened for reading then.
class OfficeNameTurn {
 public:
  explicit OfficeNameTurn(const std::string& app) {
    const std::string path = "/tmp/quillo-e2e-office-" + app + ".turn";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    EXPECT_GE(fd_, 0) << "no turn at the name " << app << " (" << path << "): " << std::strerror(errno);
    // A sandboxed command of another user's server (a run as root beside this one) that hid the
    // name's lock file keeps a file of that user in its place until it ends; this user cannot take
    // the name meanwhile.
    const std::string lock = "/tmp/__#_ACCOUNTSDK WINIPC CHANNEL NAME_#__." + app + ".lock";
    EXPECT_TRUE(WaitOnFolder("/tmp",
                             [&lock] {
                               struct stat st {};
                               return ::lstat(lock.c_str(), &st) != 0 || st.st_uid == ::geteuid();
                             }))
        << lock << " stays another user's";
  }
  ~OfficeNameTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  OfficeNameTurn(const OfficeNameTurn&) = delete;
  OfficeNameTurn& operator=(const OfficeNameTurn&) = delete;

 private:
  int fd_ = -1;
};

// IpcPeer is one tallylite-ipc-peer process: an Electron application of the suite, or with office
// one of the office suite's processes (it joins under the bare name app).
class IpcPeer {
 public:
  IpcPeer(const std::string& app, const std::map<std::string, std::string>& env, bool office = false)
      : turn_(office ? std::make_unique<OfficeNameTurn>(app) : nullptr),
        child_(BinaryPath("tallylite-ipc-peer"),
               office ? std::vector<std::string>{"--app", app, "--office"} : std::vector<std::string>{"--app", app},
               env) {
    EXPECT_TRUE(child_.Started());
    (void)Run("");
    const std::string& out = child_.Stdout();
    const size_t at = out.find("ready ");
    if (at != std::string::npos) connId_ = out.substr(at + 6, out.find('\n', at) - at - 6);
  }
  // A peer still running ends as it would by itself, closing its channel (a killed one leaves its
  // lock file and its marker behind).
  ~IpcPeer() {
    if (!quit_) {
      child_.WriteStdin("quit\n");
      (void)child_.Wait();
    }
  }
  IpcPeer(const IpcPeer&) = delete;
  IpcPeer& operator=(const IpcPeer&) = delete;
  void Kill() {
    child_.Signal(SIGKILL);
    (void)child_.Wait();
    quit_ = true;
  }
  // The connection id its channel opened under; empty when it could not open it.
  const std::string& ConnId() const { return connId_; }

  // Run sends command and returns what the peer wrote until it had run it.
  std::string Run(const std::string& command) {
    const std::string token = std::to_string(++pings_);
    const size_t from = child_.Stdout().size();
    child_.WriteStdin(command + "\nping " + token + "\n");
    const std::string pong = "pong " + token + "\n";
    if (!child_.WaitForStdoutFrom(pong, from)) {
      ADD_FAILURE() << "no answer to " << command << " in:\n" << child_.Stdout();
      return "";
    }
    const size_t end = child_.Stdout().find(pong, from);
    seen_ = std::max(seen_, end + pong.size());
    return child_.Stdout().substr(from, end - from);
  }
  // WaitForLine waits for the next line (after what was seen) that begins with prefix.
  std::string WaitForLine(const std::string& prefix) {
    const std::string marker = "\n" + prefix;
    if (!child_.WaitForStdoutFrom(marker, seen_ - 1)) {
      ADD_FAILURE() << "no line " << prefix << " in:\n" << child_.Stdout();
      return "";
    }
    const size_t at = child_.Stdout().find(marker, seen_ - 1) + 1;
    (void)child_.WaitForStdoutFrom("\n", at);
    const size_t end = child_.Stdout().find('\n', at);
    seen_ = end + 1;
    return child_.Stdout().substr(at, end - at);
  }
  // Count counts the lines of the whole output that begin with prefix.
  int Count(const std::string& prefix) const {
    int n = 0;
    const std::string& out = child_.Stdout();
    for (size_t at = out.find("\n" + prefix); at != std::string::npos; at = out.find("\n" + prefix, at + 1)) ++n;
    return n;
  }
  ChildProcess& Child() { return child_; }

 private:
  std::unique_ptr<OfficeNameTurn> turn_;  // before child_: taken before it starts, let go after it ended
  ChildProcess child_;
  std::string connId_;
  int pings_ = 0;
  size_t seen_ = 1;
  bool quit_ = false;
};

}  // namespace tests::e2e
