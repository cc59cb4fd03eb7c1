// The server's identity on every request to its cloud: the build version in
// "X-Quillo-AppServer-Version", added by the outermost round tripper of each cloud client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rer-over/pkg/httpclient/core/http.h"

namespace quillo::internal::runtimeidentity {

namespace http = ::rer_over::pkg::httpclient::core;

inline constexpr std::string_view HeaderVersion = "X-Quillo-AppServer-Version";

// VersionHeaderRoundTripper sets the version header on a copy of each request (the caller's
// request stays as it was) when Version is not empty, and passes the copy to Base.
class VersionHeaderRoundTripper final : public http::Transport {
 public:
  VersionHeaderRoundTripper(http::TransportPtr base, std::string version)
      : Base(std::move(base)), Version(std::move(version)) {}
  base::Result<http::Response> RoundTrip(http::Request& req) override;

  http::TransportPtr Base;
  std::string Version;
};

std::shared_ptr<VersionHeaderRoundTripper> NewVersionHeaderRoundTripper(http::TransportPtr base, std::string version);

}  // namespace quillo::internal::runtimeidentity
