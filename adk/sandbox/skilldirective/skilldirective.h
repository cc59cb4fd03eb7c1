// Skill directives: a line of a command's output that starts with "::skill-directive::" and holds
// one JSON object {"type": ..., "payload": ...} is an instruction to the run, not output. ParseLine
// reads one; a run hands its Sink to the commands it starts through the context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace adk::sandbox::skilldirective {

// DirectivePrefix is the marker, case-sensitive, at the line's very first byte.
inline constexpr std::string_view DirectivePrefix = "::skill-directive::";

// Directive is what the consumer is to do (Type) and its payload, kept as its exact JSON text
// (empty when the line has none).
struct Directive {
  std::string Type;
  std::string Payload;

  static constexpr std::string_view kRecordName = "Directive";
  static constexpr std::string_view kRecordPackage = "skilldirective";
  template <class S, class V>
  static void Fields(S& s, V& v);
};

// Sink receives the directives a run's commands print. Emit is called from several tasks at once
// and cannot fail; what a sink does with a type it does not know is its own business.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Emit(const Directive& d) = 0;
};

// ParseLine reads one output line (it may still end in its line end): the marker, then one JSON
// value that is an object with a non-empty text "type" (keys matched without regard to case),
// white space around it allowed. Anything else is not a directive.
std::optional<Directive> ParseLine(std::string_view line);

// WithSink carries a run's sink in a child context; SinkFromContext finds the nearest one (null
// when there is none). A context derived from one with a sink sees that sink.
base::Context WithSink(const base::Context& parent, std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> SinkFromContext(const base::Context& ctx);

}  // namespace adk::sandbox::skilldirective
