// What papyra-cli's in-process tests share: a System of fakes (environment, streams, fake clock,
// counting random source, a keychain that can fail in the two ways that matter, a temporary home)
// with the test program's settings, and a TLS server on 127.0.0.1 trusted through a test CA.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"
#include "papyra-cli/keychain/keychain.h"
#include "papyra-cli/sys/system.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/https_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

namespace papyra_cli::testing {

// The test program's request-source key (papyra-cli/testdata) and its settings.
inline std::string TestProofPublicKey() {
  return std::string(base::TrimSpace(
      base::fs::ReadFile(
          base::fs::Join({QUILLO_TEST_SOURCE_DIR, "papyra-cli/testdata/proof_test_key.pub.b64"}))
          .value_or("")));
}
inline std::string TestProofPrivateKey() {
  return base::fs::ReadFile(
             base::fs::Join({QUILLO_TEST_SOURCE_DIR, "papyra-cli/testdata/proof_test_key.pem"}))
      .value_or("");
}
inline constexpr const char* kTestProofKeyID = "test-key-0001";
inline constexpr const char* kTestProofLabel = "papyra-cli-test-label-025";

inline sys::Settings TestSettings() {
  return sys::Settings{.CLIName = "papyra-cli",
                       .UpgradeDisabled = "",
                       .AuthLoginDisabled = "",
                       .IgnoreEnvToken = "1",
                       .SidSilentRenew = "1",
                       .SidSource = "quillo",
                       .JSAPICommandsEnabled = "1",
                       .RequestSourceProofSource = "quillo",
                       .RequestSourceProofKeyID = kTestProofKeyID,
                       .RequestSourceProofPublicKeyDERBase64 = TestProofPublicKey(),
                       .RequestSourceProofLabel = kTestProofLabel,
                       .ToolEndpoint = "https://papyra-gateway.invalid",
                       .SkillDepotAPIBase = "https://papyra-account.invalid",
                       .CDNBaseURL = "https://papyra-releases.invalid",
                       .FeedbackPageURL = "https://papyra-feedback.invalid/feedback/pc"};
}

// FakeKeychain keeps items in memory; GetFailure, when set, is every read's answer.
class FakeKeychain : public keychain::Keychain {
 public:
  base::Result<std::string> Get(std::string_view service, std::string_view account) override {
    ++reads;
    if (GetFailure) return std::unexpected(GetFailure);
    auto it = items.find(std::string(service) + "/" + std::string(account));
    if (it == items.end()) return std::unexpected(keychain::ErrNotFound);
    return it->second;
  }
  base::Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (SetFailure) return SetFailure;
    items[std::string(service) + "/" + std::string(account)] = std::string(secret);
    return {};
  }
  base::Error Delete(std::string_view service, std::string_view account) override {
    items.erase(std::string(service) + "/" + std::string(account));
    return {};
  }
  std::map<std::string, std::string> items;
  base::Error GetFailure, SetFailure;
  int reads = 0;
};

class FakeInput : public sys::Input {
 public:
  bool IsCharDevice() override { return Terminal; }
  base::Result<std::string> ReadAll() override { return std::exchange(Text, ""); }
  base::Result<std::string> ReadLine() override {
    auto nl = Text.find('\n');
    std::string line = Text.substr(0, nl);
    Text = nl == std::string::npos ? "" : Text.substr(nl + 1);
    return line;
  }
  bool Terminal = true;
  std::string Text;
};

// Fake is a System of fakes over a temporary home.
struct Fake {
  Fake() {
    env.Set("HOME", home.path());
    s.S = &settings;
    s.Env = &env;
    s.Out = &out;
    s.Err = &err;
    s.In = &in;
    s.Clock = &clock;
    s.Random = [this](size_t n) -> base::Result<std::string> {
      if (RandomFails) return std::unexpected(base::New("no randomness"));
      return rer_over::pkg::encrypt::RandomBytes(n);
    };
    s.Keys = &keys;
    s.Executable = [this]() -> base::Result<std::string> { return Exe; };
    s.Getwd = [this]() -> base::Result<std::string> { return Cwd; };
    s.Getppid = [] { return int64_t{4242}; };
    s.Getuid = [this] { return UID; };
    s.MachineIDFiles = {home.Join("machine-id")};
    (void)base::fs::WriteFile(home.Join("machine-id"), "0123456789abcdef\n");
    s.Ctx = base::Context::Background();
  }
  // Trust makes the transport trust ca (and set up the HTTP client).
  void Trust(const std::string& caFile) {
    s.Transport = rer_over::pkg::httpclient::NewPlatformTransport({.TLSCAFile = caFile});
  }

  testsupport::TempDir home{"papyra-cli-home-"};
  sys::Settings settings = TestSettings();
  sys::Environment env;
  base::StringWriter out, err;
  FakeInput in;
  base::FakeClock clock;
  FakeKeychain keys;
  bool RandomFails = false;
  std::string Exe = "/nonexistent/papyra-cli";
  std::string Cwd = "/home/user/plain";
  std::optional<uint32_t> UID = 1000;
  sys::System s;
};

// Gateway is an HTTPS server on 127.0.0.1 with a certificate of its own test CA, for names
// 127.0.0.1 and localhost.
struct Gateway {
  Gateway() {
    ca = testsupport::TestCA::Make(dir.path());
    if (ca) cert = ca->Issue("gateway", {.DNSNames = {"localhost"}, .IPs = {"127.0.0.1"}});
    if (cert) server = std::make_unique<testsupport::HTTPSServer>(*cert);
  }
  bool Start() { return server && server->Start(); }
  std::string URL(std::string_view path = "") const { return server->URL(path); }
  testsupport::TempDir dir{"papyra-cli-ca-"};
  std::unique_ptr<testsupport::TestCA> ca;
  std::optional<testsupport::Certificate> cert;
  std::unique_ptr<testsupport::HTTPSServer> server;
};

}  // namespace papyra_cli::testing
