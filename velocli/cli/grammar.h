// The command line of velocli: a small parser over one table per command and action (names, about
// texts, arguments with their value names, kinds, defaults and help texts), the help it prints and
// the usage errors it reports, and the reading of what it matched into the records of cli.h.
//
// Options may stand before, between or after positional words; a value follows its option as the
// next word or after "=" (a short option's also joined to it); a word after an option that begins
// with "-" is not taken as its value. The global flags -q/--quiet and --dry-run are accepted at
// every level and each may be given once; --version only before the command word; -h/--help and
// the help command print help. run's EXTRA takes every word once its first one is taken.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "velocli/cli/cli.h"

namespace velocli::cli {

// ParseExit is a command line that ends in the parser: help on standard output with status 0, or a
// usage error (and the help of a command given without its action) on standard error with status 2.
struct ParseExit {
  int status = 0;
  std::string out, err;
};

// parse reads argv (argv[0] is the program, whose file name the usage lines show).
std::variant<Cli, ParseExit> parse(const std::vector<std::string>& argv);

namespace internal {
// RecordMismatches lists where a record's fields and its grammar's arguments disagree (an id that
// one has and the other lacks, or another kind of value); empty when they agree.
std::vector<std::string> RecordMismatches();
}  // namespace internal

}  // namespace velocli::cli
