// The stream endings every provider adapter shares: the normal stop, and the three cut answers
// (by length, by context size, by content audit: errors.h). They are single values so that callers
// can test for them with base::Is.
#pragma once

#include "base/error.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace rer_over::ollmagent::llm {

// ErrNormalStop is the FinishError whose reason is "stop" and which holds nothing else: the end of
// a stream that stopped normally without usage, and the cause of a "stop" finish that carries usage.
extern const base::Error ErrNormalStop;

// NewStreamCutError is how an adapter ends a stream whose body broke off after part of an answer
// was handed out but before its finish record: the model error the gateway gives for the same end
// (code "GatewayError", message "stream closed before finish_reason"). What was handed out is no
// answer: its calls are not run, and the attempt may be retried.
base::Error NewStreamCutError();

}  // namespace rer_over::ollmagent::llm
