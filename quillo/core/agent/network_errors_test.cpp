#include "quillo/core/agent/network_errors.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"

namespace quillo::core::agent {
namespace {

namespace http = ::rer_over::pkg::httpclient::core;

base::Error netStopFinish() {
  llm::FinishError f;
  f.SetReason("stop");
  return llm::NewFinishError(std::move(f));
}

base::Error netModelError(std::string code, std::string message = "m") {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return llm::NewError(std::move(e));
}

// outcome names what a normaliser made of an error: "code / message" of a model error, else
// "same" when it is the very error given, else its text.
std::string netOutcome(const base::Error& in, const base::Error& out) {
  if (out == in) return "same";
  if (const auto* e = base::As<llm::Error>(out)) return e->Code + " / " + e->Message;
  return out.Text();
}

// oneErrorStream answers every Delta with its error.
class oneErrorStream final : public llm::ChatStream {
 public:
  explicit oneErrorStream(base::Error err) : err_(std::move(err)) {}
  llm::Piece Delta() override { return {{}, err_}; }
  base::Error Close() override { return {}; }

 private:
  base::Error err_;
};

struct netCase {
  std::string name;
  base::Error err;
  std::string general;  // normalizeModelNetworkError and the non-backend stream
  std::string backend;  // normalizeBackendModelNetworkError
  std::string stream;   // the backend stream
};

std::vector<netCase> netCases() {
  const base::Error refused = http::NewOpError("dial", "127.0.0.1:1", base::New("connection refused"));
  const base::Error readTimeout = http::NewOpError("read", "1.2.3.4:443", http::ErrDeadlineExceeded, true);
  const base::Error headerTimeout = base::Errorf("%w after 1m0s: %w", errBackendChatResponseHeaderTimeout, base::DeadlineExceeded);
  const base::Error idle = base::Errorf("%w after 5m0s: %w", errBackendChatIdleReadTimeout, base::DeadlineExceeded);
  const std::string timedOut = "NetworkTimeout / model network request timed out";
  const std::string external = "NetworkError.External / model network request failed";
  return {
      {"no error", {}, "same", "same", "same"},
      {"cancelled", base::Errorf("x: %w", base::Canceled), "same", "same", "same"},
      {"end of input", base::ErrEOF, "same", "same", "same"},
      {"network model errors stay", netModelError("NetworkTimeout.External"), "same", "same", "same"},
      {"other model errors stay", netModelError("ModelLimitError"), "same", "same", "same"},
      {"custom endpoint time-out", netModelError("OpenAIError", "x: connection to custom model endpoint timed out, please check if the endpoint is reachable"),
       timedOut, timedOut, "same"},
      {"gateway error", netModelError("GatewayError"), "same", "same", "AIError / model network request failed"},
      {"gateway error with the custom endpoint time-out",
       netModelError("GatewayError", "connection to custom model endpoint timed out, please check if the endpoint is reachable"),
       "same", "same", "AIError / model network request failed"},
      {"deadline", base::Errorf("wait: %w", base::DeadlineExceeded), timedOut, timedOut, timedOut},
      {"network time-out", readTimeout, timedOut, timedOut, timedOut},
      {"refused", refused, external, external, external},
      {"URL error", http::NewURLError("Post", "http://x", base::New("boom")), external, external, external},
      {"unexpected end", base::ErrUnexpectedEOF, external, external, "AIError / model network request failed"},
      {"header time-out", headerTimeout, timedOut, "AIError / model network request timed out", timedOut},
      {"idle time-out", idle, timedOut, timedOut, "AIError / model network request timed out"},
      {"idle time-out without a deadline", base::Errorf("read: %w", errBackendChatIdleReadTimeout), "same", "same",
       "AIError / model network request failed"},
      {"anything else", base::New("boom"), "same", "same", "same"},
      {"a finish", netStopFinish(), "same", "same", "same"},
  };
}

TEST(NetworkErrors, NormalisationTable) {
  for (const auto& c : netCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(netOutcome(c.err, normalizeModelNetworkError(c.err)), c.general);
    EXPECT_EQ(netOutcome(c.err, normalizeBackendModelNetworkError(c.err)), c.backend);
    EXPECT_EQ(netOutcome(c.err, normalizeModelNetworkStream(std::make_unique<oneErrorStream>(c.err))->Delta().Err), c.general);
    EXPECT_EQ(netOutcome(c.err, normalizeBackendModelNetworkStream(std::make_unique<oneErrorStream>(c.err))->Delta().Err),
              c.stream);
    EXPECT_EQ(netOutcome(c.err, normalizeModelNetworkStreamError(c.err, false)), c.general);
    EXPECT_EQ(netOutcome(c.err, normalizeModelNetworkStreamError(c.err, true)), c.stream);
  }
}

TEST(NetworkErrors, TheCauseStaysTestable) {
  auto out = normalizeBackendModelNetworkError(base::Errorf("%w after 1m0s: %w", errBackendChatResponseHeaderTimeout, base::DeadlineExceeded));
  EXPECT_TRUE(base::Is(out, errBackendChatResponseHeaderTimeout));
  EXPECT_TRUE(base::Is(out, base::DeadlineExceeded));
  EXPECT_EQ(normalizeModelNetworkStream(nullptr), nullptr);
}

}  // namespace
}  // namespace quillo::core::agent
