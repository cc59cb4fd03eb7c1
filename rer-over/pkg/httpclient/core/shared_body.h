// A request over a body its caller goes on reading.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::pkg::httpclient::core {

// NewSharedBodyRequest is NewRequest over a body the caller keeps reading after the request is
// made (to sign it, to dump it): the request, its replays and the caller share the one copy, where
// NewRequest's caller would hold a second. A null or empty body is no body.
base::Result<Request> NewSharedBodyRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                           std::shared_ptr<const std::string> body);

// NewSharedBodyRequest over parts is the request whose body is the parts one after the other (a
// null part is an empty one): a part that many requests have alike is held once for all of them.
base::Result<Request> NewSharedBodyRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                           std::vector<std::shared_ptr<const std::string>> parts);

}  // namespace rer_over::pkg::httpclient::core
