#include "quillo/internal/veloclibroker/proxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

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

// openedFiles are the descriptors of an export's files, opened here with this process's rights;
// an export whose files cannot all be opened passes none (and the broker refuses it).
struct openedFiles {
  std::vector<int> fds;
  explicit openedFiles(std::vector<int> f) : fds(std::move(f)) {}
  openedFiles(const openedFiles&) = delete;
  ~openedFiles() {
    for (int f : fds) ::close(f);
  }
};

}  // namespace

std::vector<int> openExportFiles(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<int> files;
  auto paths = exportPathArgs(args);
  if (!paths) return files;
  auto absolute = [&cwd](const std::string& arg) {
    const std::string p(base::TrimSpace(arg));
    return base::fs::Clean(p.starts_with('/') ? p : base::fs::Join({cwd, p}));
  };
  const int in = ::open(absolute(args[paths->input]).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const std::string out = absolute(args[paths->output]);
  // The output's folders are made here, with the sandbox's rights, as velocli would make them.
  (void)base::fs::MkdirAll(base::fs::Dir(out));
  const int parent = ::open(base::fs::Dir(out).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int folder = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (in < 0 || parent < 0) {
    for (int f : {in, parent, folder}) {
      if (f >= 0) ::close(f);
    }
    return files;
  }
  files = {in, parent};
  if (folder >= 0) files.push_back(folder);
  return files;
}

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
  const openedFiles files{openExportFiles(args, *cwd)};
  (*conn)->AttachFiles(files.fds);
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
