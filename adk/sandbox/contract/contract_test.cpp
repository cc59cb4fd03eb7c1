#include "adk/sandbox/contract/contract.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "testsupport/ok.h"

namespace adk::sandbox::contract {
namespace {

TEST(SandboxTransformError, TextPerKind) {
  const base::Error cause = base::New("boom");
  struct tc {
    std::string kind, message;
    base::Error cause;
    std::string text;
  };
  const std::vector<tc> cases = {
      {"seatbelt_preparation", "M", {}, "failed to prepare Seatbelt sandbox: M"},
      {"seatbelt_preparation", "M", cause, "failed to prepare Seatbelt sandbox: M: boom"},
      {"environment_network_proxy", "M", {}, "failed to prepare environment network proxy: M"},
      {"linux_sandbox_preparation", "bwrap said no", cause,
       "failed to prepare Linux sandbox: bwrap said no: boom"},
      {"windows_sandbox_preparation", "M", {}, "failed to prepare windows sandbox wrapper: M"},
      {"invalid_command_cwd", "the command cwd was never resolved", cause,
       "command cwd URI `the command cwd was never resolved` is not valid on this host: boom"},
      {"invalid_sandbox_policy_cwd", "x", cause,
       "sandbox policy cwd URI `x` is not valid on this host: boom"},
      {"seatbelt_unavailable", "ignored", {}, "seatbelt sandbox is only available on macOS"},
      {"missing_linux_sandbox_executable", "", {}, "missing quillo-linux-sandbox executable path"},
      {"wsl1_unsupported_for_bubblewrap", "WSL1 is not supported", cause, "WSL1 is not supported"},
      {"something_else", "as given", cause, "as given"},
  };
  for (const auto& c : cases) {
    base::Error err = NewSandboxTransformError(c.kind, c.message, c.cause);
    EXPECT_EQ(err.Text(), c.text) << c.kind;
    ASSERT_NE(base::As<SandboxTransformError>(err), nullptr);
    EXPECT_EQ(base::As<SandboxTransformError>(err)->Kind, c.kind);
    if (c.cause) {
      EXPECT_TRUE(base::Is(err, c.cause)) << c.kind;
    }
  }
}

TEST(SeatbeltPreparationError, KindsAlongTheChain) {
  base::Error fs = NewSeatbeltFileSystemError("resolve writable roots: x");
  base::Error proxy = NewSeatbeltNetworkProxyError("proxy failed");
  EXPECT_EQ(fs.Text(), "resolve writable roots: x");
  EXPECT_TRUE(IsSeatbeltPreparationError(base::Errorf("wrapped: %w", fs)));
  EXPECT_FALSE(IsSeatbeltNetworkProxyError(fs));
  EXPECT_TRUE(IsSeatbeltNetworkProxyError(base::Errorf("wrapped: %w", proxy)));
  EXPECT_FALSE(IsSeatbeltPreparationError(base::New("plain")));
  // The first one along the chain decides.
  EXPECT_FALSE(IsSeatbeltNetworkProxyError(base::Join(fs, proxy)));
}

TEST(ProxyURL, Parsing) {
  struct tc {
    std::string text;
    std::optional<std::pair<std::string, uint16_t>> want;
  };
  const std::vector<tc> cases = {
      {"http://user:pw@127.0.0.1:7890/path?q#f", std::pair{std::string("127.0.0.1"), uint16_t{7890}}},
      {"localhost", std::pair{std::string("localhost"), uint16_t{80}}},
      {"https://proxy", std::pair{std::string("proxy"), uint16_t{443}}},
      {"socks5h://[::1]", std::pair{std::string("::1"), uint16_t{1080}}},
      {"SOCKS4A://[::1]:99", std::pair{std::string("::1"), uint16_t{99}}},
      {"http://[::1]junk", std::pair{std::string("::1"), uint16_t{80}}},
      {"localhost:", std::nullopt},
      {"localhost:65536", std::nullopt},
      {"localhost:+80", std::nullopt},
      {"localhost:8o", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://", std::nullopt},
      {":8080", std::nullopt},
      {"[::1]:x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = internal::ParseProxyURL(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->Host, c.want->first) << c.text;
    EXPECT_EQ(got->Port, c.want->second) << c.text;
  }
}

TEST(ProxyInputs, LoopbackPortsFromTheEnvironment) {
  Environment env = {{"HTTPS_PROXY", "http://localhost:8080"}, {"http_proxy", "127.0.0.1:8080"}};
  EXPECT_EQ(LoopbackPortsFromEnv(env), (std::vector<uint16_t>{8080}));
  env["ALL_PROXY"] = "socks5://localhost";
  EXPECT_EQ(LoopbackPortsFromEnv(env), (std::vector<uint16_t>{1080, 8080}));
  // The exact name wins over the lower-case one; other loopback spellings do not count.
  Environment both = {{"HTTP_PROXY", "http://LOCALHOST:1"}, {"http_proxy", "http://localhost:2"},
                      {"PIP_PROXY", "http://127.0.0.2:3"},  {"FTP_PROXY", "http://0.0.0.0:4"},
                      {"WS_PROXY", "http://[::1]:5"},       {"OTHER_PROXY", "http://localhost:6"}};
  EXPECT_EQ(LoopbackPortsFromEnv(both), (std::vector<uint16_t>{1, 5}));
}

TEST(ProxyInputs, ProxyRoutedCountsEveryNonBlankVariable) {
  EXPECT_TRUE(internal::HasProxyURLEnvVars({{"HTTPS_PROXY", "http://proxy.example:3128"}}));
  EXPECT_FALSE(internal::HasProxyURLEnvVars({{"HTTPS_PROXY", "   "}}));
  EXPECT_TRUE(internal::HasProxyURLEnvVars({{"docker_https_proxy", "localhost:65536"}}));
  EXPECT_TRUE(LoopbackPortsFromEnv({{"HTTPS_PROXY", "localhost:65536"}}).empty());
  EXPECT_FALSE(internal::HasProxyURLEnvVars({{"NO_PROXY", "localhost"}}));
}

class fakeProxy final : public ManagedNetworkProxy {
 public:
  Environment vars;
  base::Error fail;
  bool all = false;
  mutable int applied = 0;
  mutable std::string arg;
  bool AllowLocalBinding() const override { return true; }
  std::vector<std::string> AllowUnixSockets() const override { return {"/p.sock", "", "/shared.sock"}; }
  base::Error ApplyEnvironment(Environment& env, std::string_view a) const override {
    ++applied;
    arg = a;
    if (fail) return fail;
    env.insert(vars.begin(), vars.end());
    return {};
  }
  bool DangerouslyAllowAllUnixSockets() const override { return all; }
};

TEST(ProxyInputs, AGivenContextWinsAndTheProxyIsNotCalled) {
  fakeProxy proxy;
  ManagedNetworkSandboxContext ctx{.LoopbackPorts = {9, 3},
                                   .AllowLocalBinding = true,
                                   .AllowUnixSockets = {"/c.sock", "/shared.sock", "/c.sock"}};
  auto got = ProxyPolicyInputsForSeatbelt(ctx, &proxy, "arg", {"", "/shared.sock", "/x.sock", "/x.sock"});
  ASSERT_OK(got);
  EXPECT_EQ(*got, (ProxyPolicyInputs{.LoopbackPorts = {9, 3},
                                     .ProxyRouted = true,
                                     .AllowLocalBinding = true,
                                     .AllowUnixSockets = {"/c.sock", "/shared.sock", "/x.sock"}}));
  EXPECT_EQ(proxy.applied, 0);

  ctx.DangerouslyAllowAllUnixSockets = true;
  auto all = ProxyPolicyInputsForSeatbelt(ctx, &proxy, "", {"/x.sock"});
  ASSERT_OK(all);
  EXPECT_EQ(*all, (ProxyPolicyInputs{.LoopbackPorts = {9, 3},
                                     .ProxyRouted = true,
                                     .AllowLocalBinding = true,
                                     .DangerouslyAllowAllUnixSockets = true}));
}

TEST(ProxyInputs, TheProxysEnvironmentIsReadBack) {
  fakeProxy proxy;
  proxy.vars = {{"HTTPS_PROXY", "http://127.0.0.1:8443"}, {"HTTP_PROXY", "http://remote.example:80"}};
  auto got = ProxyPolicyInputsForSeatbelt(std::nullopt, &proxy, "hint", {"/x.sock"});
  ASSERT_OK(got);
  EXPECT_EQ(*got, (ProxyPolicyInputs{.LoopbackPorts = {8443},
                                     .ProxyRouted = true,
                                     .AllowLocalBinding = true,
                                     .AllowUnixSockets = {"/p.sock", "/shared.sock", "/x.sock"}}));
  EXPECT_EQ(proxy.arg, "hint");

  fakeProxy remote;
  remote.vars = {{"HTTPS_PROXY", "http://remote.example:3128"}};
  auto routed = ProxyPolicyInputsForSeatbelt(std::nullopt, &remote, "", {});
  ASSERT_OK(routed);
  EXPECT_TRUE(routed->ProxyRouted);
  EXPECT_TRUE(routed->LoopbackPorts.empty());

  fakeProxy failing;
  failing.fail = base::New("no proxy today");
  auto failed = ProxyPolicyInputsForSeatbelt(std::nullopt, &failing, "", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), failing.fail);

  fakeProxy everything;
  everything.all = true;
  auto all = ProxyPolicyInputsForSeatbelt(std::nullopt, &everything, "", {"/x.sock"});
  ASSERT_OK(all);
  EXPECT_EQ(*all, (ProxyPolicyInputs{.DangerouslyAllowAllUnixSockets = true}));
  EXPECT_EQ(everything.applied, 0);
}

TEST(ProxyInputs, NeitherContextNorProxy) {
  auto got = ProxyPolicyInputsForSeatbelt(std::nullopt, nullptr, "", {"/b", "", "/a", "/b"});
  ASSERT_OK(got);
  EXPECT_EQ(*got, (ProxyPolicyInputs{.AllowUnixSockets = {"/b", "/a"}}));
}

}  // namespace
}  // namespace adk::sandbox::contract
