// A request over a body its caller goes on reading.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::pkg::httpclient::core {

// NewSharedBodyRequest is NewRequest over a body the caller keeps reading after the request is
// made (to sign it, to dump it): the request, its replays and the caller share the one copy, where
// NewRequest's caller would hold a second. A null or empty body is no body.
base::Result<Request> NewSharedBodyRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                           std::shared_ptr<const std::string> body);

}  // namespace rer_over::pkg::httpclient::core
