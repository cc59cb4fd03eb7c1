// What the adapters of user-configured endpoints share about sending: the sender and clock a test
// replaces, the user-endpoint client underneath by default, the errors of a refused or silent
// endpoint, and the masking of the key in what a log shows of an answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::ollmagent::llm::userendpoint {

namespace http = ::rer_over::pkg::httpclient::core;

// DoFunc sends one request.
using DoFunc = std::function<base::Result<http::Response>(http::Request)>;

// Options are what tests replace: the sender (the user-endpoint client's DoWithoutPrivate when
// null) and the clock of the metrics (the real clock when null).
struct Options {
  DoFunc Do;
  const base::Clock* Clock = nullptr;
};

// The error texts of a refused or silent endpoint.
inline constexpr std::string_view PrivateEndpointMessage =
    "endpoint resolved to a private IP address, request blocked";
inline constexpr std::string_view TimeoutMessage =
    "connection to custom model endpoint timed out, please check if the endpoint is reachable";

// Send sends with the options' sender, else through DoWithoutPrivate.
base::Result<http::Response> Send(const Options& opts, http::Request req);
// SendFailureError is the error of a failed send: under code, the private-address text for an
// address the guard refused, the time-out text (when asked) for a network time-out; else the
// failure itself.
base::Error SendFailureError(std::string_view code, const base::Error& failure, bool timeoutText = true);
// MaskSecret replaces every occurrence of secret in text.
std::string MaskSecret(std::string text, std::string_view secret);

}  // namespace rer_over::ollmagent::llm::userendpoint
