// Fuzz target: the bytes are a script the model could hand the bash tool. Parsing must end with a
// list or an error, never a crash or a runaway recursion; every command found must point inside
// the script, the plain and the full extraction must agree on the top-level commands, and the
// policy's reading of what the script runs (wrappers, scripts handed to shells) and both default
// chains over it must end too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adk/extagent/toolpack/bash/checker/checker.h"
#include "adk/extagent/toolpack/bash/parser/parser.h"
#include "adk/extagent/toolpack/bash/runs.h"

namespace {

namespace bash = adk::extagent::toolpack::bash;
namespace parser = bash::parser;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkList(const std::vector<parser::AtomicCommand>& list, size_t size) {
  for (const auto& c : list) {
    check(c.Position.Offset >= 0 && size_t(c.Position.Offset) < size);
    check(c.Position.Line >= 1 && c.Position.Col >= 1);
    check(c.ArgDynamic.size() == c.Args.size());
    check(c.ArgSplits.size() == c.Args.size());
    check(c.PipedFrom >= -1 && c.PipedFrom < int64_t(list.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  auto plain = parser::Extract(script);
  auto full = parser::ExtractAll(script);
  check(plain.has_value() == full.has_value());
  auto runs = bash::ListRuns(script);
  if (!plain) {
    check(!runs.has_value());
    return 0;
  }
  check(plain->size() == full->Commands.size());
  checkList(*plain, size);
  checkList(full->Nested, size);
  if (!runs) return 0;  // a script handed to a shell does not parse
  check(runs->Commands.size() == plain->size());
  for (bool sandbox : {true, false}) {
    const bash::checker::Options opts{.TotalCommands = int64_t(runs->Commands.size()), .OsType = "linux",
                                      .WorkSpaceDir = "/home/u/ws"};
    auto chain = bash::checker::NewDefaultChain(sandbox);
    (void)bash::checker::CheckAll(*chain, runs->Commands, opts);
    (void)bash::checker::CheckAll(*chain, runs->Others, opts);
  }
  return 0;
}
