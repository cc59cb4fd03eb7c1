// FakeSuiteTest: the fixture of tests that run velocli against the fake office suite. Each test
// gets a folder of its own with the fake installed as the suite (VELOCLI_PATH), a proof key of its
// own (the user's key file under XDG_CONFIG_HOME, and the scenario's key), and the scenario and
// log files; Play writes the scenario, Log reads what the fake saw.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velocli/cliauth/proof.h"
#include "velocli/testing/fake_suite.h"

namespace velocli::testing {

class FakeSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = NewProofKey();
    ASSERT_FALSE(WriteProofKey(dir_.Join("config"), key_));
    env_.Set("XDG_CONFIG_HOME", dir_.Join("config"));
    // A build with a proof key of its own proves itself with that one.
    key_ = std::string(base::TrimSpace(cliauth::ProofKeyText().value_or(key_)));
    env_.Set("FAKESUITE_SCENARIO", dir_.Join("scenario.json"));
    env_.Set("VELOCLI_SKIP_VERSION_CHECK", std::nullopt);
    exe_ = Install("suite/velo-suite");
    env_.Set("VELOCLI_PATH", exe_);
    Play({});
  }

  // Install puts the fake at rel below the test's folder and returns its path.
  std::string Install(const std::string& rel) {
    const std::string path = dir_.Join(rel);
    EXPECT_FALSE(InstallFakeSuite(path)) << path;
    return path;
  }

  // InstallBundle makes the suite the fake inside an application bundle (Velo.app/Contents/MacOS)
  // whose Info.plist gives version (left out when empty), and returns its path.
  std::string InstallBundle(const std::string& version) {
    exe_ = Install("Velo.app/Contents/MacOS/velooffice");
    if (!version.empty()) {
      EXPECT_FALSE(WriteInfoPlist(dir_.Join("Velo.app"), version, ""));
    }
    env_.Set("VELOCLI_PATH", exe_);
    return exe_;
  }

  // Play makes s the scenario, with the test's log and (unless checkProof is false) its key.
  void Play(Scenario s, bool checkProof = true) {
    s.log = LogPath();
    s.key = checkProof ? key_ : "";
    ASSERT_FALSE(WriteScenario(dir_.Join("scenario.json"), s));
  }

  std::string LogPath() const { return dir_.Join("fake.log"); }
  std::vector<LogEntry> Log() const {
    auto log = ReadLog(LogPath());
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().Text());
    return log.value_or(std::vector<LogEntry>{});
  }
  std::vector<LogEntry> Starts() const { return Events(Log(), "start"); }
  std::vector<LogEntry> Requests() const { return Events(Log(), "request"); }

  Fifo MakeFifo(const std::string& name) {
    auto f = Fifo::Make(dir_.Join(name));
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Text());
    return std::move(*f);
  }

  testsupport::TempDir dir_{"velocli-test-"};
  testsupport::ScopedEnvSet env_;
  std::string key_;
  std::string exe_;
};

}  // namespace velocli::testing
