// The delete-command checker and the safe delete targets.
#include <algorithm>

#include "adk/extagent/toolpack/bash/checker/checker.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::bash::checker {

namespace {

bool inRmFamily(std::string_view n) { return n == "rm" || n == "rmdir" || n == "unlink"; }
bool isDeleteName(std::string_view n) { return inRmFamily(n) || n == "trash" || n == "shred"; }

// normalizeRmCommandName: last "/" element, lower case, one ".exe"/".cmd"/".bat"/".com" removed.
std::string normalizeRmCommandName(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) {
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
  }
  // Most names have no capital and no dot: nothing to change (every command is looked up here).
  if (std::none_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '.' || (c & 0x80); }))
    return std::string(name);
  std::string n = base::ToLower(name);
  for (std::string_view suffix : {".exe", ".cmd", ".bat", ".com"}) {
    if (n.ends_with(suffix)) {
      n.resize(n.size() - suffix.size());
      break;
    }
  }
  return n;
}

bool isFullPathRm(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash != std::string_view::npos && inRmFamily(name.substr(slash + 1));
}

// skipsShellRm: the command is an rm, rmdir or unlink that a wrapper (command, env, nice, a shell
// other than bash, ...) runs as the program itself, as a full path does, past the shell's rm that
// moves what it removes to the trash.
bool skipsShellRm(const AtomicCommand& cmd) { return !cmd.Via.empty() && inRmFamily(cmd.Name); }

bool isWindows(std::string_view osType) { return base::ToLower(osType).starts_with("windows"); }
// isLinux: paths are the kernel's: "\\" is a character of a name, not a separator, and case counts.
bool isLinux(std::string_view osType) { return base::ToLower(base::TrimSpace(osType)).starts_with("linux"); }
bool isMacOS(std::string_view osType) {
  const std::string t = base::ToLower(base::TrimSpace(osType));
  if (t.starts_with("darwin")) return true;
  std::string squeezed;
  for (char c : t)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') squeezed += c;
  return squeezed.find("macos") != std::string::npos;
}

std::string normalizePath(std::string_view path, std::string_view osType) {
  std::string p(path);
  if (isLinux(osType)) return p;
  std::replace(p.begin(), p.end(), '\\', '/');
  p = base::ToLower(p);
  if (isWindows(osType) && p.size() > 2 && p[1] == ':' && p[0] >= 'a' && p[0] <= 'z' && p[2] == '/')
    p = "/" + std::string(1, p[0]) + p.substr(2);
  return p;
}

std::vector<std::string> normalizePathSegments(std::string_view p) {
  std::vector<std::string> out;
  for (auto seg : base::Split(std::string(base::Trim(p, "/")), "/"))
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
  return out;
}

bool isAbsoluteNormalizedPath(std::string_view p) { return p.starts_with("/") || p.starts_with("~"); }

bool isWindowsDriveRoot(std::string_view arg) {
  const std::string p = normalizePath(arg, "windows");
  if (!isAbsoluteNormalizedPath(p)) return false;
  auto segs = normalizePathSegments(p);
  return segs.size() == 1 && segs[0].size() == 1 && segs[0][0] >= 'a' && segs[0][0] <= 'z';
}

// isDangerousRmTarget: the target is the root or the home folder ("/", "~", "~/", and the same
// spelled with "." and ".." segments or repeated slashes: "//", "/tmp/..", "~/x/.."), or a Windows
// drive root on Windows.
bool isDangerousRmTarget(std::string_view arg, std::string_view osType) {
  if (arg == "/" || arg == "~" || arg == "~/") return true;
  const std::string p = normalizePath(arg, osType);
  const auto segs = normalizePathSegments(p);
  const bool home = p.starts_with("~") && !segs.empty() && segs[0] == "~";
  if (home || p.starts_with("/")) {
    int64_t depth = 0;
    for (size_t i = home ? 1 : 0; i < segs.size(); ++i) {
      if (segs[i] != "..") {
        ++depth;
      } else if (--depth < 0) {
        if (home) return false;  // above the home folder: no longer it
        depth = 0;               // above the root: still the root
      }
    }
    if (depth == 0) return true;
  }
  return isWindows(osType) && isWindowsDriveRoot(arg);
}

bool isRmDangerous(const std::vector<std::string>& args, std::string_view osType) {
  bool recursive = false, forced = false, target = false;
  for (const auto& a : args) {
    if (a.starts_with("-")) {
      const std::string_view flags = std::string_view(a).substr(a.find_first_not_of('-') == std::string::npos
                                                                    ? a.size()
                                                                    : a.find_first_not_of('-'));
      if (flags.find_first_of("rR") != std::string_view::npos) recursive = true;
      if (flags.find('f') != std::string_view::npos) forced = true;
    } else if (isDangerousRmTarget(a, osType)) {
      target = true;
    }
  }
  return recursive && forced && target;
}

bool hasPrefixSegments(const std::vector<std::string>& segs, const std::vector<std::string>& prefix) {
  if (prefix.size() > segs.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), segs.begin());
}

// startsWithPattern: segs begin with pattern, where "*" matches any one segment.
bool startsWithPattern(const std::vector<std::string>& segs, std::initializer_list<std::string_view> pattern) {
  if (pattern.size() > segs.size()) return false;
  size_t i = 0;
  for (auto p : pattern) {
    if (p != "*" && segs[i] != p) return false;
    ++i;
  }
  return true;
}

bool containsSubSequence(const std::vector<std::string>& segs, std::initializer_list<std::string_view> run) {
  if (run.size() > segs.size()) return false;
  for (size_t i = 0; i + run.size() <= segs.size(); ++i) {
    size_t k = 0;
    for (auto r : run) {
      if (segs[i + k] != r) break;
      ++k;
    }
    if (k == run.size()) return true;
  }
  return false;
}

bool hasShellExpansion(const std::vector<std::string>& segs) {
  for (const auto& s : segs) {
    if (s == "$recycle.bin") continue;
    if (s.find_first_of("`*?[%$") != std::string::npos) return true;
    if (s.find('{') != std::string::npos && s.find('}') != std::string::npos && s.find(',') != std::string::npos)
      return true;
  }
  return false;
}

bool matchesUnixTempPrefix(const std::vector<std::string>& segs) {
  return startsWithPattern(segs, {"tmp"}) || startsWithPattern(segs, {"private", "tmp"}) ||
         startsWithPattern(segs, {"var", "tmp"});
}

std::vector<std::string> extractRmTargetArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (!a.starts_with("-")) out.push_back(a);
  return out;
}

CheckResult dangerousRmResult(const AtomicCommand& cmd) {
  return {VerdictDeny,
          base::Sprintf("危险操作：rm 配合破坏性参数（如 -rf）删除根目录或家目录，不可逆（位置 %s）。请先去掉 -f/-r "
                        "等破坏性参数、精确指定真实目标路径（避免 /、~、*、. 等危险目标），必要时先用 ls 核对目标后再删除",
                        PositionString(cmd))};
}

CheckResult askDelete(const AtomicCommand& cmd) {
  return {VerdictAsk, base::Sprintf("删除操作需要用户确认（位置 %s）", PositionString(cmd))};
}

// dynamicTarget: some delete target of the command is known only when the script runs, so its
// text is not the path that would be deleted.
bool dynamicTarget(const AtomicCommand& cmd) {
  for (size_t i = 0; i < cmd.Args.size() && i < cmd.ArgDynamic.size(); ++i)
    if (cmd.ArgDynamic[i] && !cmd.Args[i].starts_with("-")) return true;
  return false;
}

}  // namespace

bool IsSafeDeleteTarget(std::string_view target, std::string_view osType, std::string_view workspace) {
  if (target.empty()) return false;
  const std::string p = normalizePath(target, osType);
  const auto segs = normalizePathSegments(p);
  if (!isAbsoluteNormalizedPath(p)) return false;
  if (std::find(segs.begin(), segs.end(), "..") != segs.end()) return false;
  if (hasShellExpansion(segs)) return false;
  if (!workspace.empty() && !segs.empty()) {
    // A workspace that normalises to no segments ("/") would contain every path: it contains none.
    const auto ws = normalizePathSegments(normalizePath(workspace, osType));
    if (!ws.empty() && hasPrefixSegments(segs, ws)) return true;
  }
  if (isWindows(osType)) {
    if (startsWithPattern(segs, {"c", "windows", "temp"}) || containsSubSequence(segs, {"appdata", "local", "temp"}))
      return true;
  } else if (isMacOS(osType)) {
    if (matchesUnixTempPrefix(segs) || startsWithPattern(segs, {"var", "folders", "*", "*", "t"}) ||
        startsWithPattern(segs, {"private", "var", "folders", "*", "*", "t"}) ||
        startsWithPattern(segs, {"~", "library", "caches"}) || startsWithPattern(segs, {"library", "caches"}) ||
        (startsWithPattern(segs, {"users"}) && containsSubSequence(segs, {"library", "caches"})))
      return true;
  } else if (matchesUnixTempPrefix(segs)) {
    return true;
  }
  return std::find(segs.begin(), segs.end(), "__pycache__") != segs.end();
}

bool AllRmTargetsSafe(const std::vector<std::string>& args, std::string_view osType, std::string_view workspace) {
  const auto targets = extractRmTargetArgs(args);
  if (targets.empty()) return false;
  for (const auto& t : targets)
    if (!IsSafeDeleteTarget(t, osType, workspace)) return false;
  return true;
}

bool IsDeleteCommand(const AtomicCommand& cmd) {
  const std::string n = normalizeRmCommandName(cmd.Name);
  if (isDeleteName(n)) return true;
  return n == "find" && std::find(cmd.Args.begin(), cmd.Args.end(), "-delete") != cmd.Args.end();
}

CheckResult RmChecker::CheckCommand(const AtomicCommand& cmd, const Options& opts) const {
  if (isFullPathRm(cmd.Name) || skipsShellRm(cmd)) {
    const std::string called = cmd.Via.empty() ? cmd.Name : cmd.Via + " " + cmd.Name;
    return {VerdictDeny,
            base::Sprintf("禁止通过完整路径调用 %q（位置 %s）。请直接使用 rm 命令", called, PositionString(cmd))};
  }
  // What runs is known only as the script runs (a computed name, a script past a bound): it may be
  // any command, an rm past the trash among them.
  if (cmd.NameDynamic) {
    if (cmd.Unknowable && !cmd.Unknowable->Why.empty())
      return {VerdictAsk, base::Sprintf("%s，需要用户确认（位置 %s）", cmd.Unknowable->Why, PositionString(cmd))};
    return {VerdictAsk,
            base::Sprintf("命令名包含变量或命令替换，实际执行的命令无法静态确认，需要用户确认（位置 %s）", PositionString(cmd))};
  }
  const std::string name = normalizeRmCommandName(cmd.Name);
  if (name == "rm" && isRmDangerous(cmd.Args, opts.OsType)) return dangerousRmResult(cmd);
  if (name == "rm" && internal::CouldHold([&](const std::vector<std::string>& args) { return isRmDangerous(args, opts.OsType); },
                                          cmd, {"-rf", "/"}))
    return askDelete(cmd);
  if (sandboxAware_) return {};
  if (!inRmFamily(name)) return {};
  if (dynamicTarget(cmd)) return askDelete(cmd);
  if (name == "unlink") {
    for (const auto& a : cmd.Args)
      if (a != "--" && a.starts_with("-")) return {};
    const auto targets = extractRmTargetArgs(cmd.Args);
    if (targets.size() != 1) return {};
    if (IsSafeDeleteTarget(targets[0], opts.OsType, opts.WorkSpaceDir)) return {};
    return askDelete(cmd);
  }
  if (AllRmTargetsSafe(cmd.Args, opts.OsType, opts.WorkSpaceDir)) return {};
  return askDelete(cmd);
}

std::shared_ptr<const RmChecker> NewSandboxAwareRmChecker() { return std::make_shared<const RmChecker>(true, ""); }
std::shared_ptr<const RmChecker> NewLegacyRmChecker() { return std::make_shared<const RmChecker>(false, "legacy_rm"); }

}  // namespace adk::extagent::toolpack::bash::checker
