#include "adk/sandbox/shell/script.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "adk/sandbox/shell/leftovers.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"

namespace adk::sandbox::shell {

namespace {

struct bannedPattern {
  std::unique_ptr<RE2> re;
  std::string_view reason;
};

const std::vector<bannedPattern>& bannedPatterns() {
  static const auto* table = [] {
    auto* v = new std::vector<bannedPattern>();
    const std::pair<const char*, std::string_view> src[] = {
        {R"(\brm\b[^;\n]*\s+/\s*(--\S+\s*)*(\*\s*)?(;|$|\n|&&|\|\|))", "禁止对根目录执行 rm 操作（安全限制）"},
        {R"(:\(\)\s*\{)", "禁止执行 fork bomb（安全限制）"},
        {R"(\bdd\b.*\bif=/dev/(zero|random|urandom)\b.*\bof=/dev/(s|h|v)d[a-z]\b)",
         "禁止执行破坏性 dd 命令（安全限制）"},
        {R"(\bmkfs(\.\w+)?\s)", "禁止执行磁盘格式化命令（安全限制）"},
        {R"(>\s*/dev/(s|h|v)d[a-z]\b)", "禁止直接写入磁盘设备（安全限制）"},
        {R"(>\s*/etc/(passwd|shadow|sudoers|hosts)\b)", "禁止覆盖系统关键文件（安全限制）"},
        {R"(\beval\b.*\b(curl|wget)\b)", "禁止通过 eval 执行远程下载内容（安全限制）"},
        {R"(\bpython[23]?\b(?:\s+-[a-zA-Z]+)*\s+-[a-zA-Z]*[sS][a-zA-Z]*(?:\s|$))",
         "禁止使用 python -S 绕过安全审计钩子（安全限制）"},
    };
    for (const auto& [p, reason] : src) v->push_back({std::make_unique<RE2>(p), reason});
    return v;
  }();
  return *table;
}

constexpr std::string_view prelude = R"PRELUDE(#!/usr/bin/env bash
set -o pipefail

# rm and unlink move files to a trash folder instead of deleting them, so that what a command
# removes by mistake can be restored.
__safe_rm_report() {
  if [ -n "${2-}" ]; then
    printf '已移入回收站：%s -> %s\n' "$1" "$2"
  else
    printf '已移入系统回收站：%s\n' "$1"
  fi
}
__safe_rm_dest() {
  local base dest
  base=$(basename -- "$2")
  dest="$1/$base"
  if [ -e "$dest" ] || [ -L "$dest" ]; then
    dest="$1/${base}_$(printf '%(%s)T' -1)_$$_${RANDOM}"
  fi
  printf '%s' "$dest"
}
__safe_rm_mv() {
  local src="$1" dest="$2" sdir sdev ddev need avail
  command -v stat >/dev/null 2>&1 || { mv -- "$src" "$dest"; return; }
  case "$src" in */*) sdir="${src%/*}"; sdir="${sdir:-/}" ;; *) sdir=. ;; esac
  sdev=$(stat -c %d -- "$sdir" 2>/dev/null)
  ddev=$(stat -c %d -- "${dest%/*}" 2>/dev/null)
  if [ -z "$sdev" ] || [ "$sdev" = "$ddev" ]; then
    mv -- "$src" "$dest"
    return
  fi
  # Into a trash on another file system a move is a copy: only of what can be removed after it,
  # within a bound (1 GiB) and leaving 1 GiB free there, and nothing half-copied stays.
  if [ ! -w "$sdir" ] || { [ -d "$src" ] && [ ! -L "$src" ] &&
      [ -n "$(find "$src" -type d ! -writable -print -quit 2>/dev/null)" ]; }; then
    printf '回收站在另一个文件系统上，%s 含有无法删除的内容，未删除\n' "$src" >&2
    return 1
  fi
  need=$(du -sk --apparent-size -- "$src" 2>/dev/null | cut -f1)
  avail=$(df -Pk -- "${dest%/*}" 2>/dev/null | awk 'NR == 2 { print $4 }')
  if [ -z "$need" ] || [ -z "$avail" ] || [ "$need" -gt 1048576 ] ||
      [ $((avail - need)) -lt 1048576 ]; then
    printf '回收站在另一个文件系统上，移入 %s 需要复制 %s KiB，超过上限或会占满磁盘，未删除\n' "$src" "${need:-?}" >&2
    return 1
  fi
  if ! cp -a -- "$src" "$dest"; then
    command rm -rf -- "$dest"
    return 1
  fi
  command rm -rf -- "$src"
}
__safe_rm_fallback() {
  local dir="${QUILLO_TRASH_DIR-}" rc=0 st f dest
  if [ -z "$dir" ]; then
    echo "未配置 QUILLO_TRASH_DIR，无法确定回收站目录" >&2
    return 1
  fi
  if [ ! -d "$dir" ]; then
    mkdir -p -- "$dir" 2>/dev/null
  fi
  if [ ! -d "$dir" ]; then
    echo "回收站目录不存在或不可访问：$dir" >&2
    return 1
  fi
  for f in "$@"; do
    dest=$(__safe_rm_dest "$dir" "$f")
    if __safe_rm_mv "$f" "$dest"; then
      __safe_rm_report "$f" "$dest"
    else
      st=$?
      if [ "$rc" -eq 0 ]; then rc=$st; fi
    fi
  done
  return "$rc"
}
__safe_rm_darwin() {
  local st f
  if command -v trash >/dev/null 2>&1; then
    trash "$@"
    st=$?
    if [ "$st" -ne 0 ]; then return "$st"; fi
    for f in "$@"; do __safe_rm_report "$f"; done
    return 0
  fi
  __safe_rm_fallback "$@"
}
__safe_rm_linux() {
  local f i=0 had=() left=()
  if command -v gio >/dev/null 2>&1; then
    for f in "$@"; do
      if [ -e "$f" ] || [ -L "$f" ]; then had+=(1); else had+=(0); fi
    done
    if gio trash -- "$@" >/dev/null 2>&1; then
      for f in "$@"; do __safe_rm_report "$f"; done
      return 0
    fi
    # gio fails where it cannot write the desktop's trash, as inside the sandbox, where it is
    # read-only: what it left goes where it goes on a machine without gio.
    for f in "$@"; do
      if [ "${had[$i]}" = 1 ] && [ ! -e "$f" ] && [ ! -L "$f" ]; then
        __safe_rm_report "$f"
      else
        left+=("$f")
      fi
      i=$((i + 1))
    done
    if [ "${#left[@]}" -eq 0 ]; then return 0; fi
    __safe_rm_fallback "${left[@]}"
    return $?
  fi
  __safe_rm_fallback "$@"
}
__safe_rm_windows() {
  __safe_rm_fallback "$@"
}
__safe_rm_parse_args() {
  local a end=0
  __safe_rm_files=()
  for a in "$@"; do
    if [ "$end" -eq 1 ]; then
      __safe_rm_files+=("$a")
      continue
    fi
    case "$a" in
      --) end=1 ;;
      -*) ;;
      *) __safe_rm_files+=("$a") ;;
    esac
  done
}
__safe_rm() {
  local handler="$1"
  shift
  __safe_rm_parse_args "$@"
  if [ "${#__safe_rm_files[@]}" -eq 0 ]; then return 0; fi
  "$handler" "${__safe_rm_files[@]}"
}
__unlink_strict() {
  local handler="$1" a end=0 opts=0
  local operands=()
  shift
  if [ "$#" -eq 0 ]; then
    command unlink
    return $?
  fi
  for a in "$@"; do
    if [ "$end" -eq 1 ]; then
      operands+=("$a")
      continue
    fi
    case "$a" in
      --) end=1 ;;
      -*) opts=1 ;;
      *) operands+=("$a") ;;
    esac
  done
  if [ "$opts" -eq 1 ] || [ "${#operands[@]}" -ne 1 ]; then
    command unlink "$@"
    return $?
  fi
  "$handler" "${operands[0]}"
}
case "$(uname -s 2>/dev/null)" in
  Darwin)
    rm() { __safe_rm __safe_rm_darwin "$@"; }
    unlink() { __unlink_strict __safe_rm_darwin "$@"; }
    ;;
  Linux)
    rm() { __safe_rm __safe_rm_linux "$@"; }
    unlink() { __unlink_strict __safe_rm_linux "$@"; }
    ;;
  MINGW*|MSYS*)
    rm() { __safe_rm __safe_rm_windows "$@"; }
    unlink() { __unlink_strict __safe_rm_windows "$@"; }
    ;;
esac
if declare -F rm >/dev/null; then export -f rm unlink; fi
export -f __safe_rm_report __safe_rm_dest __safe_rm_mv __safe_rm_fallback __safe_rm_darwin __safe_rm_linux \
  __safe_rm_windows __safe_rm_parse_args __safe_rm __unlink_strict

python3() { python "$@"; }
if [ -n "${QUILLO_VELOCLI_PROXY_PATH-}" ]; then
  velocli() { command "$QUILLO_VELOCLI_PROXY_PATH" "$@"; }
  export -f velocli
fi
pip() { python -m pip "$@"; }
pip3() { python -m pip "$@"; }

trap '__qu_ec=$?; printf "\n__QUILLO_DONE__ PID=%s EXIT_CODE=%s SIGNAL=EXIT TIMESTAMP=%(%s)T__\n" "$$" "$__qu_ec" -1' EXIT)PRELUDE";

constexpr std::string_view trailer = R"TRAILER(
__qu_rc=$?
for __qu_pid in $(jobs -p); do
  wait "$__qu_pid"
  __qu_job_rc=$?
  if [ "$__qu_job_rc" -ne 0 ] && [ "$__qu_rc" -eq 0 ]; then __qu_rc=$__qu_job_rc; fi
done
exit "$__qu_rc")TRAILER";

constexpr std::string_view scriptWrapper =
    R"(_qu_bash_code=$(cat ./script.sh) || exit $?; _qu_oldpwd_set=${OLDPWD+x}; _qu_oldpwd=$OLDPWD; )"
    R"(cd -- "$1" || exit $?; shift; )"
    R"(if [ -n "$_qu_oldpwd_set" ]; then OLDPWD=$_qu_oldpwd; else unset OLDPWD; fi; )"
    R"(eval "unset _qu_bash_code _qu_oldpwd_set _qu_oldpwd; $_qu_bash_code")";

}  // namespace

std::optional<std::string> CheckSandboxBanned(std::string_view command) {
  const std::string lower = base::ToLower(command);
  for (const auto& p : bannedPatterns()) {
    if (RE2::PartialMatch(lower, *p.re)) return std::string(p.reason);
  }
  return std::nullopt;
}

std::string_view ShellScriptPrelude() { return prelude; }
std::string_view ShellScriptTrailer() { return trailer; }

std::string ComposeShellScript(std::string_view command, bool runToCompletion) {
  std::string out;
  out.reserve(prelude.size() + command.size() + trailer.size() + 3);
  out.append(prelude).append("\n").append(command);
  // A line of its own ends the command first: one that ends in a backslash would join the
  // trailer's first line to its own.
  if (runToCompletion) out.append("\n").append(trailer);
  out.append("\n");
  return out;
}

base::Error privateShellScript::remove() {
  std::lock_guard l(mu_);
  if (removed_) return {};
  removed_ = true;
  return base::fs::RemoveAll(dir_);
}

base::Result<std::shared_ptr<privateShellScript>> writePrivateShellScript(std::string_view text) {
  // Never in the shared temporary folder: a confined command may write there, and could rewrite the
  // script of a command approved to run unconfined before it starts.
  auto dir = base::fs::MkdirPrivateTemp(CommandFolderPrefix(kScriptFolderPrefix));
  if (!dir) return std::unexpected(base::Errorf("create temporary script directory: %w", dir.error()));
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<privateShellScript>> {
    (void)base::fs::RemoveAll(*dir);  // the folder is ours and of no use now
    return std::unexpected(std::move(err));
  };
  if (::chmod(dir->c_str(), 0700) != 0)
    return fail(base::Errorf("secure temporary script directory: %w", base::PathErr("chmod", *dir, errno)));
  const std::string path = base::fs::Join({*dir, "script.sh"});
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(base::Errorf("create temporary script: %w", base::PathErr("open", path, errno)));
  if (base::Error err = base::WriteFull(fd, text, path)) {
    ::close(fd);
    return fail(base::Errorf("write temporary script: %w", err));
  }
  if (::close(fd) != 0)
    return fail(base::Errorf("close temporary script: %w", base::PathErr("close", path, errno)));
  return std::make_shared<privateShellScript>(path, *dir);
}

domain::PermissionProfile withScriptReadable(domain::PermissionProfile profile, const privateShellScript& script) {
  if (!profile.FileSystem.IsRestricted()) return profile;
  auto dir = domain::NewPathURI(script.dir(), domain::ConventionPosix);
  // A folder the server made itself is an absolute path; were it not, the command could not read
  // its script and would fail, which gives nothing away.
  if (!dir) return profile;
  profile.FileSystem.Entries.push_back({.Path = domain::PathOf(*dir), .Access = std::string(domain::AccessRead)});
  // Where the sandbox sees a /tmp of its own, the folder is shown where it lies in that view too.
  if (!profile.FileSystem.Mounts.empty())
    profile.FileSystem.Mounts.push_back({.Path = script.dir(), .Source = script.dir(), .ReadOnly = true});
  return profile;
}

base::Result<std::vector<std::string>> bashScriptCommand(std::string_view shellPath, std::string_view workdir) {
  std::string dir(workdir);
  if (dir.empty()) {
    auto wd = base::fs::Getwd();
    if (!wd) return std::unexpected(base::Errorf("resolve command workdir: %w", wd.error()));
    dir = *wd;
  }
  auto abs = base::fs::Abs(dir);
  if (!abs) return std::unexpected(base::Errorf("resolve command workdir: %w", abs.error()));
  return std::vector<std::string>{"-c", std::string(scriptWrapper), std::string(shellPath), *abs};
}

bool terminalCommandIsVeloCliExport(std::string_view command) {
  size_t start = 0;
  char quote = 0;
  bool escaped = false;
  const size_t n = command.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = command[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\' && quote != '\'') {
      escaped = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\n' || c == ';') {
      start = i + 1;
    } else if (c == '|') {
      if (i + 1 < n && command[i + 1] == '|') ++i;
      start = i + 1;
    } else if (c == '&') {
      const bool redirection = (i > 0 && (command[i - 1] == '>' || command[i - 1] == '<')) ||
                               (i + 1 < n && command[i + 1] == '>');
      if (redirection) continue;
      if (i + 1 < n && command[i + 1] == '&') ++i;
      start = i + 1;
    }
  }
  const auto words = base::Fields(command.substr(std::min(start, n)));
  if (words.size() < 3) return false;
  if (!base::EqualFold(words[0], "velocli") && !base::EqualFold(words[0], "velocli.exe")) return false;
  const std::string& kind = words[1];
  if (kind != "doc" && kind != "pdf" && kind != "ppt" && kind != "sheet") return false;
  return words[2] == "export";
}

std::string addVeloCliUpgradeHint(std::string_view command, int64_t exitCode, std::string_view errText,
                                  std::string_view status, std::string output) {
  if (exitCode == 0 || exitCode == 125 || !errText.empty() || !status.empty()) return output;
  if (base::Contains(output, "VELOCLI: ") || !terminalCommandIsVeloCliExport(command)) return output;
  if (base::Contains(output, VeloCliUpgradeHint)) return output;
  if (!output.empty()) output += "\n\n";
  output += VeloCliUpgradeHint;
  return output;
}

}  // namespace adk::sandbox::shell
