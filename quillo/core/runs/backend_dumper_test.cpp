#include "quillo/core/runs/backend_dumper.h"

#include <gtest/gtest.h>

#include "quillo/core/config.h"
#include "testsupport/scoped_env.h"

namespace quillo::core::runs {
namespace {

class pathDumper final : public models::BackendRequestDumper {
 public:
  explicit pathDumper(std::string p) : path(std::move(p)) {}
  base::Error Dump(const base::Context&, const rer_over::pkg::httpclient::core::Request&, std::string_view,
                   std::string_view) override {
    return {};
  }
  std::string path;
};

TEST(BackendRequestDumperTest, TheDumpFileOfTheConfiguration) {
  testsupport::ScopedEnv logDir{"log_dir", "/var/log/quillo"};
  std::string seen;
  BackendRequestDumperFactory factory = [&](const std::string& path, const base::Clock&) {
    seen = path;
    return std::make_shared<pathDumper>(path);
  };
  Config cfg;
  EXPECT_EQ(newBackendRequestDumper(&cfg, factory), nullptr) << "off by default";
  EXPECT_EQ(newBackendRequestDumper(nullptr, factory), nullptr);
  cfg.Debug.LLMRequestDump.Enabled = true;
  auto d = newBackendRequestDumper(&cfg, factory);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(seen, "/var/log/quillo/llm-request-dumps/app-server-llm-requests.jsonl");
  cfg.Debug.LLMRequestDump.OutputDir = "  /tmp/dumps  ";
  EXPECT_EQ(backendRequestDumpPath(&cfg), "/tmp/dumps/app-server-llm-requests.jsonl");
  SetBackendRequestDumperFactory(nullptr);
  EXPECT_EQ(newBackendRequestDumper(&cfg), nullptr) << "no writer installed";
}

}  // namespace
}  // namespace quillo::core::runs
