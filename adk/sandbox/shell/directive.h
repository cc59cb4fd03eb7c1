// Skill directives: a line of a command's output that starts with "::skill-directive::" and holds
// a JSON object {"type": ..., "payload": ...} is an instruction to the run, not output. ParseLine
// reads one; a run hands its Sink to the commands it starts through the context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace adk::sandbox::shell {

inline constexpr std::string_view DirectivePrefix = "::skill-directive::";

struct Directive {
  std::string Type;
  std::string Payload;  // raw JSON, kept as sent

  static constexpr std::string_view kRecordName = "Directive";
  static constexpr std::string_view kRecordPackage = "shell";
  template <class S, class V>
  static void Fields(S& s, V& v);
};

// Sink receives the directives a run's commands print.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Emit(const Directive& d) = 0;
};

// ParseLine reads one output line (normally still ending in its line feed): the prefix, then a JSON
// object with a non-empty "type". Anything else is not a directive.
std::optional<Directive> ParseLine(std::string_view line);

// WithSink carries a run's sink in a context; SinkFromContext finds it (null when there is none).
base::Context WithSink(const base::Context& parent, std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> SinkFromContext(const base::Context& ctx);

}  // namespace adk::sandbox::shell
