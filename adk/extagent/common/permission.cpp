#include "adk/extagent/common/permission.h"

#include <array>

#include "adk/extagent/common/os_path.h"
#include "base/strings.h"

namespace adk::extagent::common {

namespace {

// What the session's sandbox policy allows, as the run engine builds it: the whole disk readable
// but the protected files, the server's histories, memory and logs, the desktop session's folders
// and the credential stores; the workspace and the temporary folders writable (/tmp the session's
// own), the repositories' metadata and the tool runtimes read-only (packages go into the session's
// own folder), the home's start-up files too where the home is writable; path sockets reached only
// in the writable folders where the kernel can keep them so; the network open (or,
// with a network namespace of the sandbox's own, through the proxy), the desktop session out of
// reach.
constexpr std::string_view kDefaultModeHead =
    "受限（默认）\n"
    "<system_reminder>\n"
    "- 提权需审慎：只有完成用户请求确实需要时才请求授权；不要为了绕开授权而改用其他工具。\n"
    "- 命令在操作系统的文件系统沙箱中执行。\n"
    "- 文件系统沙箱允许读取任意目录下的文件，以下除外：凭据和配置文件等受保护的文件，服务的会话历史、记忆和日志";
constexpr std::string_view kDefaultModeDesktopFolders = "，桌面会话的目录（如 $XDG_RUNTIME_DIR）";
constexpr std::string_view kDefaultModeCredentialStores =
    "，以及用户的凭据存储（~/.ssh 中除 known_hosts 和 config 以外的文件、~/.netrc、~/.aws、~/.git-credentials、"
    "~/.docker、~/.config/gh、~/.npmrc、~/.pypirc、~/.kube、~/.gnupg、~/.pgpass、~/.my.cnf、~/.s3cfg、"
    "~/.Xauthority、~/.vault-token、~/.azure、~/.config/gcloud、~/.config/rclone、容器、cargo 和 terraform "
    "的凭据、密钥环和浏览器配置）；确需读取时请求用户授权";
constexpr std::string_view kDefaultModeWrite =
    "。\n"
    "- 文件系统沙箱允许写入 cwd（工作目录）、`workspace_roots` "
    "列出的目录及其下的文件和子目录，以及临时目录（如 /tmp）；其他位置无写权限。\n";
constexpr std::string_view kDefaultModePrivateTmp =
    "- 沙箱中的 /tmp 是本会话自己的临时目录，不是主机的 /tmp：其他程序放在主机 /tmp 中的文件和套接字在沙箱中不可见。\n";
constexpr std::string_view kDefaultModePathSockets =
    "- 沙箱中的命令只能连接可写目录（cwd、`workspace_roots` 列出的目录和 /tmp）中的 UNIX 套接字文件；"
    "其他位置的套接字文件即使看得到也无法连接。\n";
constexpr std::string_view kDefaultModeReadOnly =
    "- 可写目录中命令开始时已有的 Git 仓库中 git 读取的设置和钩子（config、hooks、info、commondir 等）只读，"
    "git 记录工作所写的部分（objects、refs、index、HEAD 等）照常可写";
constexpr std::string_view kDefaultModeStartupFiles =
    "；主目录中名称以点开头的条目（.profile、.bash*、.zsh*、.gitconfig、~/.config、~/.local、~/.cache、~/.ssh、"
    "~/.cargo 等）和 ~/bin 也只读，其中不存在的也无法创建；命令的缓存、状态和数据（XDG_CACHE_HOME、"
    "XDG_STATE_HOME、XDG_DATA_HOME、CARGO_HOME 等）放在本会话自己的 /tmp 中";
// kDefaultModeStartupFilesAlone states the home's dot-entries where the repositories' metadata is not
// held read-only.
constexpr std::string_view kDefaultModeStartupFilesAlone =
    "- 主目录中名称以点开头的条目（.profile、.bash*、.zsh*、.gitconfig、~/.config、~/.local、~/.cache、~/.ssh、"
    "~/.cargo 等）和 ~/bin 只读，其中不存在的也无法创建；命令的缓存、状态和数据（XDG_CACHE_HOME、"
    "XDG_STATE_HOME、XDG_DATA_HOME、CARGO_HOME 等）放在本会话自己的 /tmp 中";
constexpr std::string_view kDefaultModeRuntimes =
    "- Python 等运行环境在沙箱中只读：pip 安装的包放在本会话自己的目录中，只在本会话沙箱中的命令和 Python "
    "代码里可用。\n";
constexpr std::string_view kDefaultModeOpenNetwork = "- 沙箱中的命令可以访问网络。\n";
// The network of a sandbox with a namespace of its own: the proxy variables name the server's
// proxy, which 127.0.0.1 is reached through too.
constexpr std::string_view kDefaultModeProxiedNetwork =
    "- 沙箱中的命令只能通过代理访问网络（HTTP_PROXY、HTTPS_PROXY 等变量已设置，支持 HTTP 和 HTTPS，"
    "本机 127.0.0.1 上的服务也经代理访问）；其他协议的连接不可用。\n";
constexpr std::string_view kDefaultModeTail =
    "- 沙箱中的命令无法连接桌面会话（会话总线、显示服务、SSH 与 GPG "
    "代理），也拿不到服务进程的密钥类环境变量。\n"
    "</system_reminder>";
// kDefaultModeTailDesktopShown is the tail where the desktop session is not out of reach.
constexpr std::string_view kDefaultModeTailDesktopShown =
    "- 沙箱中的命令拿不到服务进程的密钥类环境变量。\n"
    "</system_reminder>";

// The "default" mode when the configuration turned the sandbox off: the approval rules stand, the
// sandbox does not.
constexpr std::string_view kDefaultModeUnconfinedText =
    "受限（默认）\n"
    "<system_reminder>\n"
    "- 提权需审慎：只有完成用户请求确实需要时才请求授权；不要为了绕开授权而改用其他工具。\n"
    "- 文件系统沙箱已在配置中关闭：命令直接在操作系统中执行，没有文件系统沙箱的限制。\n"
    "</system_reminder>";

// The "default" mode when the sandbox cannot be set up on this machine.
constexpr std::string_view kDefaultModeUnavailableText =
    "受限（默认）\n"
    "<system_reminder>\n"
    "- 提权需审慎：只有完成用户请求确实需要时才请求授权；不要为了绕开授权而改用其他工具。\n"
    "- 文件系统沙箱当前不可用：命令不会在沙箱外自动执行，每条命令都需要用户授权后才直接在操作系统中执行；"
    "Python 代码无法运行。\n"
    "</system_reminder>";

constexpr std::string_view kFullAccessModeText =
    "完全访问\n"
    "<system_reminder>\n"
    "- 命令直接在操作系统中执行。\n"
    "</system_reminder>";

constexpr std::array<std::string_view, 15> kSandboxDeniedKeywords = {
    "operation not permitted",
    "permission denied",
    "read-only file system",
    "seccomp",
    "sandbox",
    "landlock",
    "failed to write file",
    "access is denied",
    "拒绝访问",
    "oserror",
    "sec_e_no_credentials",
    "nscocoaerrordomain code=513",
    "nsfilewritenopermissionerror",
    "nsosstatuserrordomain code=-5000",
    "afpaccessdenied",
};

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string EnvironmentContextValue(std::string_view mode, SandboxState sandbox, bool proxiedNetwork,
                                    const SandboxDescription& about) {
  if (mode == PermissionModeDefault) {
    switch (sandbox) {
      case SandboxState::Confined: {
        std::string out(kDefaultModeHead);
        if (about.DesktopHidden) out += kDefaultModeDesktopFolders;
        if (about.CredentialStoresHidden) out += kDefaultModeCredentialStores;
        out += kDefaultModeWrite;
        if (about.PrivateTmp) out += kDefaultModePrivateTmp;
        if (about.PathSocketsConfined) out += kDefaultModePathSockets;
        // What is read-only in the writable roots is said only as the policy holds it.
        if (about.GitMetadataReadOnly) out += kDefaultModeReadOnly;
        if (about.StartupFilesReadOnly)
          out += about.GitMetadataReadOnly ? kDefaultModeStartupFiles : kDefaultModeStartupFilesAlone;
        if (about.GitMetadataReadOnly || about.StartupFilesReadOnly) out += "。\n";
        out += kDefaultModeRuntimes;
        out += proxiedNetwork ? kDefaultModeProxiedNetwork : kDefaultModeOpenNetwork;
        out += about.DesktopHidden ? kDefaultModeTail : kDefaultModeTailDesktopShown;
        return out;
      }
      case SandboxState::Disabled:
        return std::string(kDefaultModeUnconfinedText);
      case SandboxState::Unavailable:
        return std::string(kDefaultModeUnavailableText);
    }
  }
  if (mode == PermissionModeFullAccess) return std::string(kFullAccessModeText);
  return std::string(mode);
}

bool IsPureBashApproval(const UserInput& in) {
  if (!in.BashApproval || in.BashApproval->Skipped) return false;
  if (!in.Refs.empty() || !in.RefsFileID.empty()) return false;
  if (!base::TrimSpace(in.Text).empty()) return false;
  if (in.CanvasImageEdit || in.PptxTemplate || in.DocContext || in.VeloDocsContext || in.VeloDocsSelection) {
    return false;
  }
  return in.WebpageEditSelections.empty();
}

bool HasTurnGrant(const SharedState* s) {
  if (s == nullptr) return false;
  const std::optional<TurnGrant> grant = s->TurnGrant.Load();
  return grant && grant->Granted;
}

bool HasExecutionApproval(const SharedState* s) {
  if (s == nullptr) return false;
  if (s->EffectivePermissionMode == PermissionModeFullAccess) return true;
  return HasTurnGrant(s);
}

void GrantTurn(SharedState* s) {
  if (s == nullptr) return;
  s->TurnGrant.Store(TurnGrant{.Granted = true});
}

bool ContainsSandboxDeniedKeyword(std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = base::ToLower(text);
  for (std::string_view k : kSandboxDeniedKeywords) {
    if (lower.find(k) != std::string::npos) return true;
  }
  return false;
}

bool IsLikelySandboxDenied(const adk::sandbox::shell::SandboxBashResult& r) {
  return ContainsSandboxDeniedKeyword(r.Err) || ContainsSandboxDeniedKeyword(r.Output);
}

std::string ToBashPath(std::string_view path, std::string_view osType) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  if (!IsWindows(osType)) return p;
  p = base::ToLower(p);
  if (p.size() >= 2 && isASCIILetter(p[0]) && p[1] == ':' && (p.size() == 2 || p[2] == '/')) {
    return "/" + p.substr(0, 1) + p.substr(2);
  }
  return p;
}

PathSegmentsResult BashPathSegments(std::string_view path) {
  PathSegmentsResult out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.Segments.empty()) return PathSegmentsResult{.Segments = {}, .Escapes = true};
      out.Segments.pop_back();
      continue;
    }
    out.Segments.emplace_back(seg);
  }
  return out;
}

PathSegmentsResult PathSegments(std::string_view path, std::string_view osType) {
  return BashPathSegments(ToBashPath(path, osType));
}

}  // namespace adk::extagent::common
