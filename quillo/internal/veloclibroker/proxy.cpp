#include "quillo/internal/veloclibroker/proxy.h"

#include <cstdlib>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/frames.h"
#include "quillo/internal/veloclibroker/unix_conn.h"

namespace quillo::internal::veloclibroker {

namespace {

constexpr int kProxyFailure = 125;
constexpr base::Duration kDialTimeout = std::chrono::seconds(10);
constexpr const char* kForwarded[] = {"TMP_QU_UUID",       "CC_REGION",  "ENABLE_AUDIT", "ELECTRON_RUN_AS_NODE",
                                      "PAPYRA_CLI_APP_ID", "SESSION_ID", "GROUP_ID"};

std::string trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

int fail(base::Writer& errOut, std::string_view message) {
  (void)errOut.Write(base::Sprintf("VELOCLI: %s\n", message));  // nowhere else to tell
  return kProxyFailure;
}

}  // namespace

std::string brokerPipeName() { return trimmedEnv(BrokerPipeEnv); }

std::map<std::string, std::string> forwardedEnvironment() {
  std::map<std::string, std::string> env;
  for (const char* name : kForwarded) {
    if (const char* v = std::getenv(name); v && *v) env[name] = v;
  }
  return env;
}

int RunProxy(const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out, base::Writer& errOut) {
  const std::string path = brokerPipeName();
  if (path.empty()) return fail(errOut, "服务未初始化。");
  const std::string token = trimmedEnv(BrokerTokenEnv);
  if (token.empty()) return fail(errOut, "服务未初始化。");
  auto cwd = base::fs::Getwd();
  if (!cwd) return fail(errOut, "无法读取当前目录。");

  auto conn = DialUnix(ctx, path, kDialTimeout);
  if (!conn) return fail(errOut, "服务连接失败。");

  brokerRequest req{.Version = ProtocolVersion, .Token = token, .Cwd = *cwd, .Env = forwardedEnvironment()};
  req.Args.assign(args.begin(), args.end());
  if (writeFrame(**conn, req)) return fail(errOut, "服务通信失败。");
  brokerResponse resp;
  if (readFrame(**conn, resp)) return fail(errOut, "服务通信失败。");
  if (resp.Version != ProtocolVersion) return fail(errOut, "服务版本不兼容。");

  // The replay is best effort: a closed stream of the caller loses only what went to it.
  if (!resp.Stdout.Data.empty()) (void)out.Write(resp.Stdout.Data);
  if (!resp.Stderr.Data.empty()) (void)errOut.Write(resp.Stderr.Data);
  if (!resp.Error.empty()) (void)errOut.Write(base::Sprintf("VELOCLI: %s\n", resp.Error));
  return static_cast<int>(resp.ExitCode);
}

}  // namespace quillo::internal::veloclibroker
