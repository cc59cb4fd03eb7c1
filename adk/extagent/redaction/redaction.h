// Redaction of what an agent emits. An agent that has a redactor gets its run's channel wrapped, so
// that the content of every UI component event (a start's payload, a delta, an end's full content)
// passes through the redactor before it leaves the agent; and its trace capture cleans span
// content with the redactor first, then with the sanitizer the tracing settings bring.
//
//   auto wrapped = redaction::WrapChannel(&ch, redactor);   // Send redacts, the rest is ch's
//   auto tracing = redaction::WithRedactorSanitizer(settings, redactor);  // redactor, then the settings'
//   sanitizer
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adk/extagent/unifiedtracing/unifiedtracing.h"
#include "base/context.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/streams.h"

namespace adk::extagent::redaction {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;
using unifiedtracing::Sanitizer;
using unifiedtracing::SanitizerPtr;

// WrapChannel puts the redactor in front of ch's Send; Context and the drains of a dynamic-input
// channel are ch's (a channel without dynamic inputs drains nothing). A channel that can seal its
// dynamic inputs gives a wrapper that can too. A null channel gives null. ch must outlive the wrapper.
std::unique_ptr<agents::Channel> WrapChannel(agents::Channel* ch, llm::RedactorPtr r);

// RedactEvent redacts the one content member of a component start, content or end event. When the
// redactor changed nothing, and for every other message, the message itself comes back; otherwise
// a copy of the event with the redacted member (the event given stays as it was).
agents::Message RedactEvent(const base::Context& ctx, const llm::Redactor* r, agents::Message msg);

// SanitizerOf is the redactor as a trace sanitizer: the redactor itself when it is one, else a
// sanitizer that redacts under a background context. Null for null.
SanitizerPtr SanitizerOf(llm::RedactorPtr r);

// ChainSanitizers drops the null entries: none left gives null, one gives that one, several a
// sanitizer that applies them in order, each to the previous one's result.
SanitizerPtr ChainSanitizers(std::vector<SanitizerPtr> sanitizers);

// WithRedactorSanitizer gives the tracing settings whose capture cleans span content with the
// redactor first, then with the sanitizer they had (ChainSanitizers), on copies; settings without
// capture options, or no redactor, come back as they are.
std::shared_ptr<const unifiedtracing::UnifiedTracingConfig> WithRedactorSanitizer(
    std::shared_ptr<const unifiedtracing::UnifiedTracingConfig> cfg, llm::RedactorPtr redactor);

namespace internal {
// Redacted is redactValue's answer: the new value when Changed, else nothing to replace.
struct Redacted {
  v3::Value Value;
  bool Changed = false;
};
// redactValue redacts a text directly, any other value through its JSON form: an unchanged JSON
// text keeps the value given; a redacted one is raw JSON when it still parses, else plain text. A
// value without a JSON form is left as it is, with a warning on ctx's logger.
Redacted redactValue(const base::Context& ctx, const llm::Redactor& r, const v3::Value& v);
}  // namespace internal

}  // namespace adk::extagent::redaction
