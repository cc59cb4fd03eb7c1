#include "adk/extagent/toolpack/bash/checker/checker.h"

#include <algorithm>
#include <cctype>

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::bash::checker {

namespace {

// lookupName is the name a blacklist matches: the last path element when the name holds "/".
std::string_view lookupName(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::function<bool(const std::vector<std::string>&)> anyArgIs(std::vector<std::string> texts) {
  return [texts = std::move(texts)](const std::vector<std::string>& args) {
    for (const auto& a : args)
      for (const auto& t : texts)
        if (a == t) return true;
    return false;
  };
}

std::function<bool(const std::vector<std::string>&)> anyArgContains(std::string text) {
  return [text = std::move(text)](const std::vector<std::string>& args) {
    for (const auto& a : args)
      if (a.find(text) != std::string::npos) return true;
    return false;
  };
}

std::function<bool(const std::vector<std::string>&)> hasShortFlag(char letter) {
  return [letter](const std::vector<std::string>& args) {
    for (const auto& a : args)
      if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find(letter, 1) != std::string::npos) return true;
    return false;
  };
}

// isMinusOne: the argument is the process id -1 as kill reads it, blanks around it and leading
// zeros allowed ("-1", "-01", " -1").
bool isMinusOne(std::string_view a) {
  a = base::TrimSpace(a);
  if (!a.starts_with("-")) return false;
  a.remove_prefix(1);
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  return a == "1";
}

// namesSignal: the argument chooses the signal: "-s" or "-n" (before the signal), or an option made
// of a number or a signal name ("-9", "-KILL", "-term", "-SIGTERM", "-RTMIN+1").
bool namesSignal(std::string_view a) {
  if (a.size() < 2 || a[0] != '-' || a[1] == '-') return false;
  return std::all_of(a.begin() + 1, a.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+'; });
}

// isKillAllProcesses: a kill that names a signal and then the process id -1 (every process).
bool isKillAllProcesses(const std::vector<std::string>& args) {
  bool signalNamed = false;
  for (const auto& a : args) {
    if (a == "--") {
      signalNamed = true;
      continue;
    }
    if (signalNamed && isMinusOne(a)) return true;
    if (namesSignal(a)) signalNamed = true;
  }
  return false;
}

const std::map<std::string, std::vector<argRule>, std::less<>>& defaultArgRules() {
  static const std::map<std::string, std::vector<argRule>, std::less<>> rules{
      {"kill",
       {{isKillAllProcesses,
         "kill 向所有进程发送信号（PID -1），存在安全风险。请先精确确认目标进程的 PID，再改为 kill <PID> 单独终止"}}},
      {"killall",
       {{hasShortFlag('u'),
         "killall -u 会终止指定用户所有进程，存在安全风险。请先精确确认目标进程的 PID，再改为 kill <PID>"}}},
      {"pkill",
       {{hasShortFlag('u'),
         "pkill -u 会终止指定用户所有进程，存在安全风险。请先精确确认目标进程的 PID，再改为 kill <PID>"}}},
      {"find",
       {{anyArgIs({"-exec", "-execdir"}),
         "find -exec/-execdir 可执行任意命令，存在安全风险。请分两步、各自单独执行：先运行 find … -print "
         "确认匹配目标，确认无误后，再另起一次调用处理这些目标"},
        {anyArgIs({"-delete"}),
         "find -delete 嵌在谓词中，误删风险高（无法安全重写为回收站）。请先用 find … -print 列出目标核对，再通过 rm "
         "命令显式删除"}}},
      {"tar",
       {{anyArgContains("--to-command"),
         "tar --to-command 可执行任意命令，存在安全风险。请先正常解压到临时目录，再对目标文件单独执行需要的命令"}}},
      {"awk", {{anyArgContains("system("), "awk system() 可执行 Shell 命令，存在安全风险。请把要执行的命令作为独立命令分别执行"}}},
      {"perl",
       {{anyArgContains("system("), "perl system() 可执行 Shell 命令，存在安全风险。请把要执行的命令作为独立命令分别执行"}}},
  };
  return rules;
}

// parseSleepArg reads the first argument as a number of seconds; -1 when absent or unreadable.
double parseSleepArg(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  auto d = base::ParseFloat(args[0]);
  return d ? *d : -1;
}

}  // namespace

std::string PositionString(const AtomicCommand& cmd) {
  return base::Sprintf("%d:%d", cmd.Position.Line, cmd.Position.Col);
}

Impacted CheckAll(const Checker& c, const std::vector<AtomicCommand>& cmds, const Options& opts) {
  Impacted out;
  const std::string name = c.Name();
  for (const auto& cmd : cmds) {
    CheckResult r = c.CheckCommand(cmd, opts);
    if (r.Verdict != VerdictDeny && r.Verdict != VerdictAsk) continue;
    ImpactedCmd ic{.Command = cmd.Name,
                   .Position = PositionString(cmd),
                   .Verdict = r.Verdict,
                   .Reason = std::move(r.Reason),
                   .Checker = name};
    (r.Verdict == VerdictDeny ? out.Denied : out.Asked).push_back(std::move(ic));
  }
  return out;
}

CheckResult Chain::CheckCommand(const AtomicCommand& cmd, const Options& opts) const {
  for (const auto& c : checkers_) {
    CheckResult r = c->CheckCommand(cmd, opts);
    if (r.Verdict != VerdictAllow) return r;
  }
  return {VerdictAllow, "所有检查器均通过"};
}

std::shared_ptr<const Chain> NewChain(std::vector<CheckerPtr> checkers) {
  return std::make_shared<const Chain>(std::move(checkers));
}

CheckResult BlacklistChecker::CheckCommand(const AtomicCommand& cmd, const Options&) const {
  const std::string_view name = lookupName(cmd.Name);
  if (commands_.contains(name)) {
    return {VerdictDeny, base::Sprintf("命令 %q 在黑名单中，禁止执行（位置 %s）", cmd.Name, PositionString(cmd))};
  }
  if (auto it = argRules_.find(name); it != argRules_.end()) {
    for (const auto& rule : it->second) {
      if (rule.AllArgs(cmd.Args))
        return {VerdictDeny, base::Sprintf("%s：%s（位置 %s）", cmd.Name, rule.Reason, PositionString(cmd))};
    }
  }
  return {VerdictAllow, "命令不在黑名单中"};
}

std::shared_ptr<const BlacklistChecker> NewSandboxAwareBlacklistChecker() {
  return std::make_shared<const BlacklistChecker>(
      "blacklist", std::set<std::string, std::less<>>{"sudo", "su", "nsenter", "eval", "bcdedit", "bcdedit.exe"},
      defaultArgRules());
}

std::shared_ptr<const BlacklistChecker> NewLegacyBlacklistChecker() {
  return std::make_shared<const BlacklistChecker>(
      "legacy_blacklist",
      std::set<std::string, std::less<>>{
          "mkfs",     "dd",         "shutdown",  "shred",       "reboot",         "passwd",   "useradd",
          "userdel",  "mount",      "umount",    "iptables",    "sudo",           "su",       "nsenter",
          "eval",     "mke2fs",     "mkfs.ext4", "mkfs.ntfs",   "mkdosfs",        "mkntfs",   "wipefs",
          "fdisk",    "parted",     "gdisk",     "sfdisk",      "blkdiscard",     "mkswap",   "swapon",
          "swapoff",  "unshare",    "sysctl",    "modprobe",    "insmod",         "rmmod",    "sysrq",
          "diskpart", "diskpart.exe", "bcdedit", "bcdedit.exe", "powershell",     "powershell.exe", "pwsh",
          "pwsh.exe", "cmd",        "cmd.exe"},
      defaultArgRules());
}

CheckResult SleepChecker::CheckCommand(const AtomicCommand& cmd, const Options& opts) const {
  if (lookupName(cmd.Name) != "sleep") return {};
  const double d = parseSleepArg(cmd.Args);
  const std::string pos = PositionString(cmd);
  if (opts.TotalCommands < 2) {
    if (d > 300) {
      return {VerdictDeny,
              base::Sprintf("sleep %.0f 秒超过上限（最大 %.0f 秒 / 5 分钟），请缩短等待时间（位置 %s）", d, 300.0, pos)};
    }
    if (opts.RunInBackground)
      return {VerdictDeny, base::Sprintf("sleep 不支持 run_in_background，请直接调用 sleep 等待（位置 %s）", pos)};
    return {};
  }
  if (!(d >= 0 && d <= 5)) {
    return {VerdictDeny,
            base::Sprintf("组合命令中 sleep 不能超过 %.0f 秒（位置 %s）。请将长 sleep 单独调用，后续命令用新的工具调用执行",
                          5.0, pos)};
  }
  return {};
}

CheckResult XargsChecker::CheckCommand(const AtomicCommand& cmd, const Options&) const {
  if (cmd.Name != "xargs") return {};
  for (const auto& a : cmd.Args) {
    // "rm" also covers "rmdir"; a plain substring search, so "grep term" matches too.
    if (a.find("rm") != std::string::npos || a.find("unlink") != std::string::npos)
      return {VerdictAsk,
              "xargs 参数包含删除命令，实际删除目标无法静态确认，需要用户确认（位置 " + PositionString(cmd) + "）"};
  }
  return {};
}

std::shared_ptr<const Chain> NewDefaultChain(bool sandboxAware) {
  if (sandboxAware) {
    return NewChain({std::make_shared<const XargsChecker>(), NewSandboxAwareRmChecker(),
                     NewSandboxAwareBlacklistChecker()});
  }
  return NewChain({std::make_shared<const XargsChecker>(), NewLegacyRmChecker(), std::make_shared<const SleepChecker>(),
                   NewLegacyBlacklistChecker()});
}

}  // namespace adk::extagent::toolpack::bash::checker
