// velocli: the office suite's documents, workbooks, presentations and PDF files for AI agents. The
// caller check runs first, before the command line is read; a usage error ends with status 2, a
// command's failure with its failure envelope and status 1 once everything it started has ended.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "velocli/cli/envelope.h"
#include "velocli/cli/grammar.h"
#include "velocli/parentverify/parentverify.h"
#include "velocli/runner/runner.h"

int main(int argc, char** argv) {
  // A closed output stream shows as a failed write, never as the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  velocli::parentverify::verify_parent_or_exit();

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = velocli::cli::parse(args);
  if (auto* exit = std::get_if<velocli::cli::ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto done = velocli::runner::run(base::Context::Background(), std::move(std::get<velocli::cli::Cli>(parsed)));
  if (!done) {
    velocli::cli::err_json(done.error());
    return 1;
  }
  return 0;
}
