// CallerChain: how a test starts a program (velocli, or a test program of the caller check) under
// the chain of processes a Linux desktop gives the assistant's children, in the machine's own
// process tree: util-linux setsid starts the test launcher in a session of its own (it stands for
// the user's service manager, which leads its session), the launcher runs its copy named "Velo
// Quillo" in the build's trusted folder (the assistant), and that runs the program. The build
// makes the trusted folder's copies (and a link out of it), so that the tests write nothing in the
// build folder and pass as any user who can read it; a chain made untrusted copies the launcher
// into a fresh temporary folder of its own.
//
// An unprivileged chain runs as an ordinary user, as a desktop does: the test's own user, or, for
// a test run as root, the user nobody (util-linux setpriv drops to it before anything of the chain
// runs). The files such a chain's programs use are given to that user with Share.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace velocli::testing {

// TrustedDir is the trusted folder of the build (the setting VELOCLI_TRUSTED_DIR).
std::string TrustedDir();
// LauncherProgram is the built launcher.
std::string LauncherProgram();

struct ChainOptions {
  bool Trusted = true;
  std::string Name = "Velo Quillo";  // the copy's name
  bool Unprivileged = false;
};

class CallerChain {
 public:
  // Make finds the build's copy of the launcher named opts.Name in the trusted folder (an error
  // when the build made none of that name), or, untrusted, copies the launcher into a new folder.
  static base::Result<CallerChain> Make(ChainOptions opts = {});
  CallerChain(CallerChain&& o) noexcept
      : dir_(std::move(o.dir_)), app_(std::move(o.app_)), uid_(o.uid_), gid_(o.gid_) {
    o.dir_.clear();
  }
  CallerChain& operator=(CallerChain&&) = delete;
  ~CallerChain();

  // Program is what to start (setsid, or setpriv before it); Args its arguments, ending in program
  // and args, which the assistant runs.
  std::string Program() const;
  std::vector<std::string> Args(const std::string& program, const std::vector<std::string>& args = {}) const;
  // Command is the whole command line that runs words (a program and its arguments) as the chain's
  // user: in a session of its own under the launcher when session is set, else as a child of the
  // test itself.
  std::vector<std::string> Command(const std::vector<std::string>& words, bool session = true) const;
  // App is the path of the copy that stands for the assistant application.
  const std::string& App() const { return app_; }

  // OtherUser: the chain's programs run as another user than the test's (a test run as root).
  bool OtherUser() const;
  uid_t Uid() const { return uid_; }
  // Share gives path, and everything below it, to the chain's user (nothing to do when that is the
  // test's own).
  base::Error Share(const std::string& path) const;

 private:
  CallerChain(std::string dir, std::string app, uid_t uid, gid_t gid)
      : dir_(std::move(dir)), app_(std::move(app)), uid_(uid), gid_(gid) {}
  std::string dir_;  // an untrusted chain's folder, removed with its contents at the end
  std::string app_;
  uid_t uid_;
  gid_t gid_;
};

}  // namespace velocli::testing
