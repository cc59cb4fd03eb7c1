// What tests (and benchmarks) of velocli use to stand the fake office suite in for the real one:
// install it under a path of the test's choosing, write its scenario, read its log, and the FIFOs
// through which a test and the fake wait for each other without sleeping.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "velocli/testing/fakesuite/scenario.h"

namespace velocli::testing {

using fakesuite::GrantAnswer;
using fakesuite::LogEntry;
using fakesuite::RequestDialog;
using fakesuite::Scenario;
using fakesuite::Start;
using fakesuite::StatusAnswer;
using fakesuite::Step;

// FakeSuiteProgram is the built fake suite.
std::string FakeSuiteProgram();
// InstallFakeSuite makes path (and its folders) a link to the fake suite.
base::Error InstallFakeSuite(const std::string& path);
base::Error WriteScenario(const std::string& path, const Scenario& s);
// ReadLog reads the fake's log; a missing log is empty.
base::Result<std::vector<LogEntry>> ReadLog(const std::string& path);
// Only the entries of one event ("start", "request", "answer").
std::vector<LogEntry> Events(const std::vector<LogEntry>& log, std::string_view event);

// NewProofKey is a fresh random proof key as the setting holds it (base64 of 32 bytes).
std::string NewProofKey();
// WriteProofKey writes key as the user's key file under the configuration folder config_home
// (what XDG_CONFIG_HOME names), readable by its owner alone.
base::Error WriteProofKey(const std::string& config_home, const std::string& key);

// WriteInfoPlist writes the property list of a bundle (<bundle>/Contents/Info.plist) with the two
// version keys; an empty one is left out.
base::Error WriteInfoPlist(const std::string& bundle, const std::string& short_version,
                           const std::string& build);

// Reply steps: a reply line, a text written as it stands.
Step Reply(std::string json);
Step Text(std::string text);

// Fifo is a named pipe the test keeps open at both ends, so the fake's open never waits: Wait
// takes a byte the fake wrote (a "signal" step), Release gives it one to read (a "hold" step).
class Fifo {
 public:
  static base::Result<Fifo> Make(const std::string& path);
  Fifo(Fifo&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  Fifo& operator=(Fifo&&) = delete;
  ~Fifo();
  const std::string& path() const { return path_; }
  // Wait returns once a byte has come, or fails when bound passes first.
  base::Error Wait(base::Duration bound);
  base::Error Release();

 private:
  Fifo(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace velocli::testing
