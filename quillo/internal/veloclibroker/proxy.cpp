#include "quillo/internal/veloclibroker/proxy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/frames.h"
#include "quillo/internal/veloclibroker/host.h"
#include "quillo/internal/veloclibroker/staging.h"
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

// What velocli would have made itself: the umask takes the rest.
constexpr mode_t kPlacedFileMode = 0666;
constexpr mode_t kPlacedDirMode = 0777;

// entryParts splits an entry's path into its components: none when one is empty, "." or "..".
std::optional<std::vector<std::string>> entryParts(const std::string& path) {
  std::vector<std::string> parts = base::Split(path, "/");
  for (const auto& c : parts) {
    if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string::npos) return std::nullopt;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// placeFile writes the file from into a fresh temporary file of folder and renames it onto name.
base::Error placeFile(int folder, const std::string& name, int from, bool replace) {
  auto suffix = randomHex(8);
  if (!suffix) return suffix.error();
  const std::string tmp = ".velocli-" + *suffix + ".tmp";
  const int to = ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPlacedFileMode);
  if (to < 0) return base::Errorf("create: %w", base::Errno(errno));
  base::Error err = copyFile(from, to, {});
  if (::close(to) != 0 && !err) err = base::Errorf("write: %w", base::Errno(errno));
  if (!err && ::renameat2(folder, tmp.c_str(), folder, name.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    if (!replace && errno == EINVAL) {  // a file system without RENAME_NOREPLACE: a link takes no name either
      if (::linkat(folder, tmp.c_str(), folder, name.c_str(), 0) != 0) err = base::Errorf("link: %w", base::Errno(errno));
    } else {
      err = base::Errorf("rename: %w", base::Errno(errno));
    }
  }
  (void)::unlinkat(folder, tmp.c_str(), 0);  // gone after the rename; after a link or a failure, its other name
  return err;
}

}  // namespace

outputPlacer::outputPlacer(int parentFd, int dirFd) : parentFd_(parentFd), dirFd_(dirFd) {}

outputPlacer::~outputPlacer() {
  for (auto& [path, fd] : folders_) ::close(fd);
}

base::Error outputPlacer::Place(const brokerHandBack& entry, int fd) {
  auto parts = entryParts(entry.Path);
  auto fail = [&](const base::Error& err) { return base::Errorf("place %s: %w", entry.Path, err); };
  if (!parts) return fail(base::New("not a path below the output's folder"));
  const std::string name = parts->back();
  int in = parentFd_;
  if (parts->size() > 1) {
    auto it = folders_.find(entry.Path.substr(0, entry.Path.size() - name.size() - 1));
    if (it == folders_.end()) return fail(base::New("its folder was not handed back before it"));
    in = it->second;
  }
  if (in < 0) return fail(base::New("no folder to place it in"));
  if (entry.Kind == "file") {
    if (fd < 0) return fail(base::New("no file came with it"));
    if (base::Error err = placeFile(in, name, fd, entry.Replace)) return fail(err);
    return {};
  }
  if (entry.Kind != "folder") return fail(base::Errorf("unknown kind %q", entry.Kind));
  if (folders_.contains(entry.Path)) return {};
  base::Result<int> folder = std::unexpected(base::Error());
  if (parts->size() == 1 && dirFd_ >= 0) {
    // The output folder the request named, under whatever name it has by now.
    const int dup = ::fcntl(dirFd_, F_DUPFD_CLOEXEC, 0);
    folder = dup >= 0 ? base::Result<int>(dup) : std::unexpected(base::Errno(errno));
  } else {
    if (::mkdirat(in, name.c_str(), kPlacedDirMode) != 0 && errno != EEXIST)
      return fail(base::Errorf("mkdir: %w", base::Errno(errno)));
    folder = openInside(in, name, O_RDONLY | O_DIRECTORY);
  }
  if (!folder) return fail(folder.error());
  folders_[entry.Path] = *folder;
  return {};
}

base::Result<exportExchange> exchange(UnixConn& conn, const brokerRequest& req, const std::vector<int>& files) {
  conn.AttachFiles(files);
  if (base::Error err = writeFrame(conn, req)) return std::unexpected(err);
  exportExchange out;
  if (base::Error err = readFrame(conn, out.response)) return std::unexpected(err);
  for (int f : conn.TakeFiles()) ::close(f);
  if (files.size() < 2) return out;
  // What the export made comes after its response, until the hand-back's end; a response with
  // nothing to place ends the connection.
  outputPlacer placer(files[1], files.size() > 2 ? files[2] : -1);
  for (bool first = true;; first = false) {
    brokerHandBack entry;
    base::Error err = readFrame(conn, entry);
    std::vector<int> came = conn.TakeFiles();
    if (first && base::Is(err, base::ErrEOF)) break;  // nothing handed back
    if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) err = base::New("the hand-back broke off");
    if (!err && came.size() > 1) err = base::New("more than one file came with an entry");
    if (!err && conn.Refused()) err = base::New("the broker passed what is not a file");
    if (!err && entry.Kind != "end") err = placer.Place(entry, came.empty() ? -1 : came[0]);
    for (int f : came) ::close(f);
    if (err) {
      out.placeErr = err;
      break;
    }
    if (entry.Kind == "end") break;
  }
  return out;
}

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
  auto got = exchange(**conn, req, files.fds);
  if (!got) return fail(errOut, "服务通信失败。");
  const brokerResponse& resp = got->response;
  if (resp.Version != ProtocolVersion) return fail(errOut, "服务版本不兼容。");

  // The replay is best effort: a closed stream of the caller loses only what went to it.
  if (!resp.Stdout.Data.empty()) (void)out.Write(resp.Stdout.Data);
  if (!resp.Stderr.Data.empty()) (void)errOut.Write(resp.Stderr.Data);
  if (!resp.Error.empty()) (void)errOut.Write(base::Sprintf("VELOCLI: %s\n", resp.Error));
  if (got->placeErr) {
    (void)errOut.Write(
        base::Sprintf("VELOCLI: velocli output was not placed in the workspace: %v\n", got->placeErr));
    return kProxyFailure;
  }
  return static_cast<int>(resp.ExitCode);
}

}  // namespace quillo::internal::veloclibroker
