// What an exit code means for the last command of a script (for grep a status 1 only says that
// nothing matched), and small classifiers over a script's extracted commands: mkdir with parents,
// sed editing in place, deletions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/toolpack/bash/parser/parser.h"
#include "adk/sandbox/shell/bash_result.h"

namespace adk::extagent::toolpack::bash::semantics {

using parser::AtomicCommand;

// Interpretation is what an exit code means: a failure or not, and the text shown instead of the
// bare exit code (may be empty).
struct Interpretation {
  bool IsError = false;
  std::string Message;
  friend bool operator==(const Interpretation&, const Interpretation&) = default;
};

// Interpret reads an exit code by the command's exact name: 0 is success; 1 is no failure for
// grep/rg ("No matches found"), diff ("Files differ"), find ("Some directories were inaccessible")
// and test/[ ("Condition is false"); every other code is an error "退出码 <code>".
Interpretation Interpret(std::string_view name, int64_t exitCode);
// ComputeRender: a result carrying an error text is an error with that text; otherwise Interpret.
Interpretation ComputeRender(std::string_view lastCommandName, const adk::sandbox::shell::SandboxBashResult& r);

// LastCommandName is the name of the last command, "" when there is none.
std::string LastCommandName(const std::vector<AtomicCommand>& cmds);
// HasMkdirParents: some mkdir asks for parents (-p in a short-option group, or --parents) before
// its first "--".
bool HasMkdirParents(const std::vector<AtomicCommand>& cmds);
// HasInplaceFlag: an argument is "--in-place", or a short-option group holding "i" ("-i.bak").
bool HasInplaceFlag(const std::vector<std::string>& args);
bool HasSedInplace(const std::vector<AtomicCommand>& cmds);
// HasDelete: some command deletes files (the checker's IsDeleteCommand).
bool HasDelete(const std::vector<AtomicCommand>& cmds);

}  // namespace adk::extagent::toolpack::bash::semantics
