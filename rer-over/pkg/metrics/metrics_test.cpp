#include "rer-over/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

namespace rer_over::pkg::metrics {
namespace {

TEST(MetricsBasicAuth, HookPassesThroughUntilReplaced) {
  EXPECT_EQ(DecryptBasicAuthPassword("pw").value_or("?"), "pw");
  SetBasicAuthPasswordDecryptor(
      [](const std::string& t) -> base::Result<std::string> { return "plain:" + t; });
  EXPECT_EQ(DecryptBasicAuthPassword("pw").value_or("?"), "plain:pw");
  SetBasicAuthPasswordDecryptor(nullptr);
}

}  // namespace
}  // namespace rer_over::pkg::metrics
