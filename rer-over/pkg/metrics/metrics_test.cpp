#include "rer-over/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

namespace rer_over::pkg::metrics {
namespace {

TEST(MetricsBasicAuth, HookPassesThroughUntilReplaced) {
  // The process may already hold a hook (the key management installs one at start): this test
  // works without it and gives it back, so tests that run after it see the process as it was.
  auto before = SetBasicAuthPasswordDecryptor(nullptr);
  EXPECT_EQ(DecryptBasicAuthPassword("pw").value_or("?"), "pw");
  SetBasicAuthPasswordDecryptor(
      [](const std::string& t) -> base::Result<std::string> { return "plain:" + t; });
  EXPECT_EQ(DecryptBasicAuthPassword("pw").value_or("?"), "plain:pw");
  SetBasicAuthPasswordDecryptor(std::move(before));
}

}  // namespace
}  // namespace rer_over::pkg::metrics
