#include "adk/sandbox/skilldirective/skilldirective.h"

#include "base/json_record.h"
#include "base/strings.h"

namespace adk::sandbox::skilldirective {

template <class S, class V>
void Directive::Fields(S& s, V& v) {
  v("type", s.Type);
  v("payload", s.Payload, base::record::Raw);
}

namespace {
// Only WithSink and SinkFromContext reach the value under this key.
const base::ContextKey<std::shared_ptr<Sink>> sinkKey("skill-directive-sink");
}  // namespace

std::optional<Directive> ParseLine(std::string_view line) {
  if (!line.starts_with(DirectivePrefix)) return std::nullopt;
  std::string_view rest = base::TrimSpace(line.substr(DirectivePrefix.size()));
  // The record codec reads null as "nothing"; only an object can carry a type.
  if (!rest.starts_with('{')) return std::nullopt;
  auto d = base::record::Decode<Directive>(rest);
  if (!d || d->Type.empty()) return std::nullopt;
  return std::move(*d);
}

base::Context WithSink(const base::Context& parent, std::shared_ptr<Sink> sink) {
  return base::WithValue(parent, sinkKey, std::move(sink));
}

std::shared_ptr<Sink> SinkFromContext(const base::Context& ctx) {
  const auto* s = ctx.Value(sinkKey);
  return s ? *s : nullptr;
}

}  // namespace adk::sandbox::skilldirective
