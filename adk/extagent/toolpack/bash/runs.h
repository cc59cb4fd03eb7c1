// What a script runs besides its simple commands, found before it runs: the commands wrappers run
// (command, env, nice, timeout, xargs, sudo, uv run, ...), the command lines programs hand sh -c
// (script -c, tar -I, watch, gdb -ex 'shell ...', sed's e, ssh -o ProxyCommand, tmux, git rebase
// --exec, ...), what inline Python programs start, the scripts handed to a shell (bash -c TEXT, a
// here-string, here-document, pipe, coprocess or process substitution into sh) or to eval, trap and
// alias, each read as a whole line is, files the line writes and then runs, the values of the
// variables that make programs run code, the line read again with its aliases put in its text, and
// the commands nested in words. The policy judges all of them, each as bash will run it.
#pragma once

#include <string_view>
#include <vector>

#include "adk/extagent/toolpack/bash/parser/parser.h"
#include "adk/extagent/toolpack/bash/python_reader.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::toolpack::bash {

// ScriptRuns: Commands are the script's simple commands (as parser::Extract lists them); Others
// what they run besides: the commands nested in their words (parser::ExtractAll), those that
// wrappers among all of them run, and those of the scripts they hand a shell, each at the position
// of the command of the script it was found in. A script that cannot be known before it runs (held
// in a variable, piped from a program) stands as one command with an empty dynamic name.
struct ScriptRuns {
  std::vector<parser::AtomicCommand> Commands;
  std::vector<parser::AtomicCommand> Others;
};

// ListRuns fails when the script does not parse, or when a script it hands a shell is known whole
// and does not parse (bash runs what comes before the fault, so the whole is refused as the
// script itself would be).
base::Result<ScriptRuns> ListRuns(std::string_view script);
// ListRuns with python reading the inline Python programs first (see PythonReader; null: the
// lister's own reader alone).
base::Result<ScriptRuns> ListRuns(const base::Context& ctx, std::string_view script, PythonReader* python);

}  // namespace adk::extagent::toolpack::bash
