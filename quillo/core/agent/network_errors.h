// The network-error normalisation of model streams: network failures of a model call reach the
// agent loop as model errors with codes it retries on ("NetworkTimeout", "NetworkError.External",
// and for the backend "AIError"), whatever layer they came from; every other error is left alone.
#pragma once

#include "base/error.h"
#include "rer-over/ollmagent/llm/chat.h"

namespace quillo::core::agent {

namespace llm = ::rer_over::ollmagent::llm;

// The backend chat model's time-outs, testable by identity also when wrapped.
extern const base::Error errBackendChatResponseHeaderTimeout;  // "backend chat completion response header timeout"
extern const base::Error errBackendChatIdleReadTimeout;        // "backend chat completion idle read timeout"

// The texts of the normalised errors.
inline constexpr std::string_view NetworkTimedOutMessage = "model network request timed out";
inline constexpr std::string_view NetworkFailedMessage = "model network request failed";

// normalizeModelNetworkError is the general rule: network model errors stay; a custom endpoint's
// time-out, a deadline or a network time-out becomes "NetworkTimeout"; another network error, a
// URL error or an unexpected end of input "NetworkError.External"; anything else stays. A
// cancelled context stays as it is.
base::Error normalizeModelNetworkError(const base::Error& err);
// normalizeBackendModelNetworkError: the backend chat model's response-header time-out becomes
// "AIError" / "model network request timed out"; the rest as the general rule.
base::Error normalizeBackendModelNetworkError(const base::Error& err);

// normalizeModelNetworkStreamError is the rule of a stream's errors: the general rule, or with
// backend set the backend stream's rule below.
base::Error normalizeModelNetworkStreamError(const base::Error& err, bool backend);

// The network-error streams. In backend mode the end of input and a cancelled context stay, a
// "GatewayError" becomes "AIError" / "model network request failed", the idle time-out or an
// unexpected end of input "AIError" (timed out when a deadline is in its chain, else failed);
// everything else takes the general rule. A null stream is returned as it is.
llm::ChatStreamPtr normalizeBackendModelNetworkStream(llm::ChatStreamPtr inner);
llm::ChatStreamPtr normalizeModelNetworkStream(llm::ChatStreamPtr inner);

}  // namespace quillo::core::agent
