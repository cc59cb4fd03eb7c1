// The process-wide GenAI span tracer. Until SetTracer installs one, Tracer() is the default: a
// tracer whose spans never record, with no content pipeline and the empty stage set.
//
//   auto [ctx2, span] = sdktracer::Tracer()->StartChat(ctx, {}, {.Model = model, .Provider = provider});
//   ...
//   span->Complete({}, result);
#pragma once

#include "rer-over/ollmagent/sdktracer/genai.h"

namespace rer_over::ollmagent::sdktracer {

// Tracer returns the installed tracer, else the default. Safe from any thread.
GenAITracerPtr Tracer();
// SetTracer installs tracer for the whole process; null restores the default. Safe from any thread.
void SetTracer(GenAITracerPtr tracer);
// Pipeline returns the current tracer's content pipeline and stage set.
PipelineInfo Pipeline();

}  // namespace rer_over::ollmagent::sdktracer
