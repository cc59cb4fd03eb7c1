// CallerChain: how a test starts a program (velocli, or a test program of the caller check) under
// the chain of processes the caller check accepts: a new PID namespace (util-linux unshare) whose
// first process is the test launcher, which runs a copy of itself named "Velo Quillo" from a folder
// of its own inside the build's trusted folder, which runs the program. A chain made untrusted puts
// the copy outside the trusted folder.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velocli::testing {

// TrustedDir is the trusted folder of the build (the setting VELOCLI_TRUSTED_DIR).
std::string TrustedDir();
// LauncherProgram is the built launcher.
std::string LauncherProgram();

class CallerChain {
 public:
  // Make copies the launcher as "Velo Quillo" (or as name) into a new folder.
  static base::Result<CallerChain> Make(bool trusted = true, const std::string& name = "Velo Quillo");
  CallerChain(CallerChain&& o) noexcept : dir_(std::move(o.dir_)), app_(std::move(o.app_)) { o.dir_.clear(); }
  CallerChain& operator=(CallerChain&&) = delete;
  ~CallerChain();

  // Program is what to start: unshare; Args its arguments, ending in program and args.
  std::string Program() const;
  std::vector<std::string> Args(const std::string& program, const std::vector<std::string>& args = {}) const;
  // App is the path of the copy that stands for the assistant application.
  const std::string& App() const { return app_; }

 private:
  CallerChain(std::string dir, std::string app) : dir_(std::move(dir)), app_(std::move(app)) {}
  std::string dir_;  // removed with its contents at the end
  std::string app_;
};

}  // namespace velocli::testing
