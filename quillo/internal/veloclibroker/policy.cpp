// The broker's request policy: which requests may run, in which folders, and the canonical paths
// that replace the paths a request names.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/host.h"

namespace quillo::internal::veloclibroker {

namespace {

constexpr size_t kMaxArgs = 64;
constexpr size_t kMaxArgBytes = 65536;
constexpr size_t kMaxValueBytes = 1024;

const base::Error errValidation = base::New("velocli request validation failed");

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isDirAt(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st && S_ISDIR(st->mode);
}

bool isRegularAt(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st && S_ISREG(st->mode);
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

const std::string_view usageText =
    "当前支持的命令格式（方括号表示可选参数，执行时不要原样输入）：\n"
    "velocli doc export \"<输入.docx>\" --format png [--page <页码>] -o \"<输出目录>\"\n"
    "velocli sheet export \"<输入.xlsx>\" --format png --range \"<区域>\" [--sheet \"<工作表>\"] -o \"<输出.png>\"\n"
    "velocli ppt export \"<输入.pptx>\" --format png -o \"<输出目录>\"\n"
    "velocli pdf export \"<输入.pdf>\" --format png [--page <页码>] -o \"<输出目录>\"\n"
    "velocli --help\n"
    "velocli --version\n"
    "工作目录、输入文件和 -o 输出文件/目录路径必须位于已注册的工作区内。输入和 -o 路径必须使用绝对路径。\n"
    "macOS：首次访问工作区文件前，请先执行 velocli grant-dir-access \"<工作区绝对路径>\" 授权该工作区；已授权则无需重复执行。";

base::Result<std::string> canonicalPolicyPath(const std::string& path, const std::string& base) {
  std::string p(base::TrimSpace(path));
  if (p.empty() || p.find('\0') != std::string::npos) return std::unexpected(base::New("path is empty or contains NUL"));
  if (!p.starts_with('/')) {
    if (!base.starts_with('/')) return std::unexpected(base::New("path is not absolute"));
    p = base::fs::Join({base, p});
  }
  p = base::fs::Clean(p);
  std::vector<std::string> missing;  // nearest the resolved part last
  std::string cur = p;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf)) {
      std::string out = buf;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::fs::Join({out, *it});
      return base::fs::Clean(out);
    }
    const int e = errno;
    if (e != ENOENT || cur == "/") return std::unexpected(base::Errorf("resolve %s: %w", cur, base::Errno(e)));
    // A link whose target is missing would send a write wherever it points: only names that do
    // not exist at all are taken as they stand.
    if (base::fs::Lstat(cur)) return std::unexpected(base::Errorf("resolve %s: dangling symbolic link", cur));
    missing.push_back(base::fs::Base(cur));
    cur = base::fs::Dir(cur);
  }
}

bool pathWithinRoot(const std::string& path, const std::string& root) {
  if (!path.starts_with('/') || !root.starts_with('/')) return false;
  const std::string p = base::fs::Clean(path), r = base::fs::Clean(root);
  if (r == "/" || p == r) return true;
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

base::Error validateRequest(const brokerRequest& req, const std::string& token) {
  if (req.Version != ProtocolVersion) return errValidation;
  if (req.Args.size() > kMaxArgs) return errValidation;
  size_t total = 0;
  for (const auto& a : req.Args) total += a.size();
  if (total > kMaxArgBytes) return errValidation;
  if (req.Token.size() != token.size()) return errValidation;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(req.Token[i] ^ token[i]);
  return diff == 0 ? base::Error() : errValidation;
}

base::Error Host::RegisterAllowedRoot(const std::string& root) {
  auto canonical = canonicalPolicyPath(root, "");
  if (!canonical) return base::Errorf("canonicalize broker root: %w", canonical.error());
  if (!isDirAt(*canonical)) return base::Errorf("broker root is not a directory: %s", *canonical);
  std::unique_lock l(rootsMu_);
  for (const auto& r : allowedRoot_) {
    if (r == *canonical) return {};
  }
  allowedRoot_.push_back(*canonical);
  return {};
}

bool Host::pathAllowed(const std::string& path) const {
  std::shared_lock l(rootsMu_);
  for (const auto& r : allowedRoot_) {
    if (pathWithinRoot(path, r)) return true;
  }
  return false;
}

base::Result<std::string> Host::validateWorkspacePath(const std::string& path, const std::string& cwd) const {
  auto canonical = canonicalPolicyPath(path, cwd);
  if (!canonical || !pathAllowed(*canonical)) return std::unexpected(errValidation);
  return *canonical;
}

base::Result<Host::invocation> Host::validateInvocation(const brokerRequest& req) const {
  auto cwd = canonicalPolicyPath(req.Cwd, "");
  if (!cwd || !pathAllowed(*cwd)) return std::unexpected(errValidation);
  auto args = sanitizeArguments(std::vector<std::string>(req.Args.begin(), req.Args.end()), *cwd);
  if (!args) return std::unexpected(args.error());
  return invocation{*cwd, std::move(*args)};
}

base::Result<std::vector<std::string>> Host::sanitizeDirectoryGrant(const std::vector<std::string>& args,
                                                                    const std::string& cwd) const {
  if (args.size() != 2) return std::unexpected(errValidation);
  auto dir = canonicalPolicyPath(args[1], cwd);
  if (!dir || !pathAllowed(*dir) || !isDirAt(*dir)) return std::unexpected(errValidation);
  return std::vector<std::string>{"grant-dir-access", *dir};
}

base::Result<std::vector<std::string>> Host::sanitizeArguments(const std::vector<std::string>& args,
                                                               const std::string& cwd) const {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) return args;
  if (!args.empty() && args[0] == "grant-dir-access") return sanitizeDirectoryGrant(args, cwd);
  if (args.size() < 3) return std::unexpected(errValidation);
  const std::string kind = lower(args[0]);
  if ((kind != "doc" && kind != "pdf" && kind != "ppt" && kind != "sheet") || lower(args[1]) != "export")
    return std::unexpected(errValidation);

  auto input = validateWorkspacePath(args[2], cwd);
  if (!input || !isRegularAt(*input)) return std::unexpected(errValidation);
  std::vector<std::string> out = args;
  out[2] = *input;
  bool format = false, output = false;
  for (size_t i = 3; i < args.size(); i += 2) {
    const std::string option = lower(args[i]);
    if (i + 1 >= args.size()) return std::unexpected(errValidation);
    const std::string& value = args[i + 1];
    if (option == "-o" || option == "--output") {
      if (output) return std::unexpected(errValidation);
      auto path = validateWorkspacePath(value, cwd);
      if (!path) return std::unexpected(errValidation);
      out[i + 1] = *path;
      output = true;
    } else if (option == "--format") {
      if (format || lower(value) != "png") return std::unexpected(errValidation);
      format = true;
    } else if (option == "--page" || option == "--range" || option == "--sheet" || option == "--slide") {
      // A value that looks like an option would be read by velocli as one (--output=... writes
      // outside every root).
      if (blank(value) || value.size() > kMaxValueBytes || value.starts_with('-')) return std::unexpected(errValidation);
    } else {
      return std::unexpected(errValidation);
    }
  }
  if (!format || !output) return std::unexpected(errValidation);
  return out;
}

}  // namespace quillo::internal::veloclibroker
