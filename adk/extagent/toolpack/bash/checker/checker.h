// Decides, one simple command at a time, whether a command the model wants to run may run, is
// refused, or needs the user's approval first. Checkers work on the commands the parser extracted
// and never run anything; a Chain asks its members in order and the first verdict other than
// allow wins. NewDefaultChain puts the checkers in the two fixed orders: with the host's command
// sandbox only catastrophic commands are stopped; without it deletions outside the known safe
// places (workspace, temporary and cache folders) are asked about and a wider blacklist applies.
//
// Checkers are read-only after construction and may be shared by concurrent calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/toolpack/bash/parser/parser.h"

namespace adk::extagent::toolpack::bash::checker {

using parser::AtomicCommand;

using Verdict = int64_t;
inline constexpr Verdict VerdictAllow = 0;
inline constexpr Verdict VerdictDeny = 1;
inline constexpr Verdict VerdictAsk = 2;

struct CheckResult {
  checker::Verdict Verdict = VerdictAllow;
  std::string Reason;
  bool Allowed() const { return Verdict == VerdictAllow; }
};

// Options are the same for every command of one script.
struct Options {
  std::string Role;
  int64_t TotalCommands = 0;
  bool RunInBackground = false;
  std::string OsType;
  std::string WorkSpaceDir;
};

// ImpactedCmd is one command that was refused or asked about: its name, where it stands
// ("line:col"), the verdict, why, and the name of the checker CheckAll was given.
struct ImpactedCmd {
  std::string Command;
  std::string Position;
  checker::Verdict Verdict = VerdictAllow;
  std::string Reason;
  std::string Checker;
};

class Checker {
 public:
  virtual ~Checker() = default;
  virtual CheckResult CheckCommand(const AtomicCommand& cmd, const Options& opts) const = 0;
  virtual std::string Name() const = 0;
};
using CheckerPtr = std::shared_ptr<const Checker>;

// PositionString is the command's position as "line:col".
std::string PositionString(const AtomicCommand& cmd);

struct Impacted {
  std::vector<ImpactedCmd> Denied;
  std::vector<ImpactedCmd> Asked;
};
// CheckAll checks every command once, in order, and lists the denied and the asked ones under
// the name of c.
Impacted CheckAll(const Checker& c, const std::vector<AtomicCommand>& cmds, const Options& opts);

class Chain final : public Checker {
 public:
  explicit Chain(std::vector<CheckerPtr> checkers) : checkers_(std::move(checkers)) {}
  CheckResult CheckCommand(const AtomicCommand& cmd, const Options& opts) const override;
  std::string Name() const override { return "chain"; }
  const std::vector<CheckerPtr>& Checkers() const { return checkers_; }

 private:
  std::vector<CheckerPtr> checkers_;
};
std::shared_ptr<const Chain> NewChain(std::vector<CheckerPtr> checkers);

// argRule refuses a command when its predicate holds for the command's arguments.
struct argRule {
  std::function<bool(const std::vector<std::string>&)> AllArgs;
  std::string Reason;
};

class BlacklistChecker final : public Checker {
 public:
  BlacklistChecker(std::string name, std::set<std::string, std::less<>> commands,
                   std::map<std::string, std::vector<argRule>, std::less<>> argRules)
      : name_(std::move(name)), commands_(std::move(commands)), argRules_(std::move(argRules)) {}
  CheckResult CheckCommand(const AtomicCommand& cmd, const Options& opts) const override;
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::set<std::string, std::less<>> commands_;
  std::map<std::string, std::vector<argRule>, std::less<>> argRules_;
};
// The sandbox-aware blacklist ("blacklist", six names, and pkexec and doas beside sudo) and the
// legacy one ("legacy_blacklist", 45 names, and the same two); both carry the argument rules of
// kill, killall, pkill, find, tar, awk (any of its names), perl, python, node, ruby, php and tcl. A rule that does not
// hold for the known arguments but may once the dynamic ones are known asks.
std::shared_ptr<const BlacklistChecker> NewSandboxAwareBlacklistChecker();
std::shared_ptr<const BlacklistChecker> NewLegacyBlacklistChecker();

// SleepChecker bounds sleep: alone at most 300 s and not in the background, among other
// commands 0 to 5 s.
class SleepChecker final : public Checker {
 public:
  CheckResult CheckCommand(const AtomicCommand& cmd, const Options& opts) const override;
  std::string Name() const override { return "sleep"; }
};

// XargsChecker asks about an xargs whose arguments mention a delete command.
class XargsChecker final : public Checker {
 public:
  CheckResult CheckCommand(const AtomicCommand& cmd, const Options& opts) const override;
  std::string Name() const override { return "xargs"; }
};

// RmChecker judges delete commands: a full-path rm, and an rm that a wrapper runs as the program
// (AtomicCommand.Via: past the shell's rm, which moves to the trash), is refused in both modes;
// rm -rf of / or ~ (or a Windows drive root) is refused, and asked about when dynamic arguments
// may make it one; a command whose name is dynamic (what it runs is known only as the script runs)
// is asked about in both modes; the legacy mode also asks before deleting outside the safe places
// or a dynamic target.
class RmChecker final : public Checker {
 public:
  RmChecker(bool sandboxAware, std::string name) : sandboxAware_(sandboxAware), name_(std::move(name)) {}
  CheckResult CheckCommand(const AtomicCommand& cmd, const Options& opts) const override;
  std::string Name() const override { return name_.empty() ? "rm" : name_; }

 private:
  bool sandboxAware_;
  std::string name_;
};
std::shared_ptr<const RmChecker> NewSandboxAwareRmChecker();
std::shared_ptr<const RmChecker> NewLegacyRmChecker();

// IsDeleteCommand: rm, rmdir, unlink, trash or shred (by normalised name), or find with -delete.
bool IsDeleteCommand(const AtomicCommand& cmd);
// IsSafeDeleteTarget: the target may be deleted without asking (inside the workspace, a
// temporary or cache folder of the OS, or a __pycache__ folder).
bool IsSafeDeleteTarget(std::string_view target, std::string_view osType, std::string_view workspace);
// AllRmTargetsSafe: the arguments name at least one target and all are safe.
bool AllRmTargetsSafe(const std::vector<std::string>& args, std::string_view osType, std::string_view workspace);

// NewDefaultChain: with the sandbox xargs, rm, blacklist; without it xargs, legacy_rm, sleep,
// legacy_blacklist. The two chains and the two blacklists are made once and shared by every run.
std::shared_ptr<const Chain> NewDefaultChain(bool sandboxAware);

namespace internal {

using ArgsPredicate = std::function<bool(const std::vector<std::string>&)>;
// CouldHold: pred may hold for the words bash passes the command once its dynamic arguments are
// known: the unknown part of each replaced in turn by each candidate, between the known text
// around it (one that may split by all of them at once).
// Arguments for which skip is true are values the rule does not read. Past four dynamic
// arguments the answer is yes.
bool CouldHold(const ArgsPredicate& pred, const AtomicCommand& c, const std::vector<std::string>& candidates,
               const std::function<bool(size_t)>& skip = {});
// Language is the language of an interpreter whose program text the rules read; kLanguages are
// all of them.
enum class Language : uint8_t { None, Awk, Perl, Python, Node, Ruby, Php, Tcl };
inline constexpr std::array kLanguages = {Language::Awk,  Language::Perl, Language::Python, Language::Node,
                                          Language::Ruby, Language::Php,  Language::Tcl};
// LanguageName is the name the rules of lang go by: "awk", "perl", "python", "node", "ruby", "php",
// "tcl" (empty for None).
std::string_view LanguageName(Language lang);
// Program is where an interpreter of lang (LanguageOf) takes its program from, given its
// arguments: the arguments that are program text (awk's first operand, perl's -e, python's -c,
// node's -e, php's -r), the argument that names a file of it (awk -f FILE, perl FILE, python FILE),
// or standard input (all but awk with neither).
struct Program {
  std::vector<bool> Text;
  std::optional<size_t> File;
  bool FromInput = false;
};
Program ProgramOf(Language lang, const std::vector<std::string>& args);
// ArgDynamic and ArgSplits of argument i (false past what the command records); ArgFromLine:
// its unknown part may be set by the line (true past what the command records).
bool ArgDynamic(const AtomicCommand& c, size_t i);
bool ArgSplits(const AtomicCommand& c, size_t i);
bool ArgFromLine(const AtomicCommand& c, size_t i);
// LanguageOf is the language of an interpreter whose program text the rules read, by any of its
// names: awk (gawk, mawk, ...), perl, python, node, ruby, php (with a version in the name:
// python3.11), tcl (tclsh, wish, expect); None for other commands.
Language LanguageOf(std::string_view name);

}  // namespace internal

}  // namespace adk::extagent::toolpack::bash::checker
