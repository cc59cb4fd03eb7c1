// Fuzz target: the bytes are a script the model could hand the bash tool. Parsing must end with a
// list or an error, never a crash or a runaway recursion; every command found must point inside
// the script, and the plain and the full extraction must agree on the top-level commands.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adk/extagent/toolpack/bash/parser/parser.h"

namespace {

namespace parser = adk::extagent::toolpack::bash::parser;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  auto plain = parser::Extract(script);
  auto full = parser::ExtractAll(script);
  check(plain.has_value() == full.has_value());
  if (!plain) return 0;
  check(plain->size() == full->Commands.size());
  for (const auto* list : {&*plain, &full->Nested}) {
    for (const auto& c : *list) {
      check(c.Position.Offset >= 0 && size_t(c.Position.Offset) < size);
      check(c.Position.Line >= 1 && c.Position.Col >= 1);
      check(c.ArgDynamic.size() == c.Args.size());
    }
  }
  return 0;
}
