// What papyra-cli takes from the machine it runs on, in one record every part of the program gets:
// its environment, standard streams, clock, random source, keychain, files' places, the HTTP
// transport and the run's context. main fills it from the process; tests fill it with fakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "papyra-cli/keychain/keychain.h"
#include "papyra-cli/sys/settings.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace papyra_cli::sys {

// Environment is the process's environment as the program sees it: read once at start, changed
// (a token set for the rest of the run) only inside the process, never in the C library's table.
class Environment {
 public:
  Environment() = default;
  explicit Environment(const std::map<std::string, std::string>& vars) : vars_(vars.begin(), vars.end()) {}
  // FromProcess copies the environment the process was started with.
  static Environment FromProcess();
  // Get is the value, "" when unset.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  const std::map<std::string, std::string, std::less<>>& All() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// Input is the standard input.
class Input {
 public:
  virtual ~Input() = default;
  // IsCharDevice: a terminal or another character device, as opposed to a pipe or a file; false
  // when its kind cannot be read.
  virtual bool IsCharDevice() = 0;
  virtual base::Result<std::string> ReadAll() = 0;
  // ReadLine reads up to and without the next line feed; the end of input ends the line.
  virtual base::Result<std::string> ReadLine() = 0;
};

struct System {
  const Settings* S = nullptr;
  Environment* Env = nullptr;
  base::Writer* Out = nullptr;  // results
  base::Writer* Err = nullptr;  // help, errors, notices, prompts
  Input* In = nullptr;
  const base::Clock* Clock = nullptr;
  // Random draws n bytes from the secure random source.
  std::function<base::Result<std::string>(size_t n)> Random;
  keychain::Keychain* Keys = nullptr;
  // The running executable's path (not resolved), the working folder, the parent's process id and
  // the user's numeric id (none when it cannot be looked up).
  std::function<base::Result<std::string>()> Executable;
  std::function<base::Result<std::string>()> Getwd;
  std::function<int64_t()> Getppid;
  std::function<std::optional<uint32_t>()> Getuid;
  // Files that may hold the machine's id, first to last.
  std::vector<std::string> MachineIDFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // The transport every request goes through (the one HTTP client's).
  rer_over::pkg::httpclient::TransportPtr Transport;
  // The run's context: what every wait and request of the run is bound to.
  base::Context Ctx;

  // Say writes text to standard error; Print to standard output. Write failures are not reported:
  // there is no one left to tell.
  void Say(std::string_view text) const { (void)Err->Write(text); }
  void Print(std::string_view text) const { (void)Out->Write(text); }
  // Home is $HOME, "" when unset.
  std::string Home() const { return Env->Get("HOME"); }
  // DataDir is ~/.papyra-cli (the program name after the dot), "" without a home.
  std::string DataDir() const;
  // ConfigDir is $XDG_CONFIG_HOME (when absolute), else ~/.config; "" when neither is known.
  std::string ConfigDir() const;
  // TempRoot is $TMPDIR, else /tmp.
  std::string TempRoot() const;
};

// ProcessInput reads file descriptor 0; ProcessOutput writes to a descriptor.
class FDInput : public Input {
 public:
  explicit FDInput(int fd) : fd_(fd) {}
  bool IsCharDevice() override;
  base::Result<std::string> ReadAll() override;
  base::Result<std::string> ReadLine() override;

 private:
  int fd_;
};

class FDWriter : public base::Writer {
 public:
  explicit FDWriter(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override;

 private:
  int fd_;
};

}  // namespace papyra_cli::sys
