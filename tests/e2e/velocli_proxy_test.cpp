// Whole-program tests of quillo-velocli-proxy against a fake broker in the test: what it sends,
// what it replays and the exit status the operating system reports.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/fs.h"
#include "quillo/internal/veloclibroker/broker_testing.h"
#include "tests/e2e/child_process.h"

namespace tests::e2e {
namespace {

using quillo::internal::veloclibroker::testing::FakeBroker;
using quillo::internal::veloclibroker::testing::Frame;

TEST(VelocliProxyTest, ReplaysTheBrokersReplyAndExitsWithItsCode) {
  FakeBroker broker([](const std::string&) {
    return Frame(R"({"version":1,"exit_code":-1,"stdout":"cGFnZS5wbmc=","stderr":"d2Fybg==","error":"velocli was ended"})");
  });
  ChildProcess child(BinaryPath("quillo-velocli-proxy"), {"doc", "export", "in.docx", "--format", "png"},
                     {{"QUILLO_VELO_BROKER_PIPE", broker.Path()}, {"QUILLO_VELO_BROKER_TOKEN", "tok"}, {"SESSION_ID", "s1"}});
  ChildResult r = child.Wait();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 255);  // -1, as the system reports it
  EXPECT_EQ(r.out, "page.png");
  EXPECT_EQ(r.err, "warnVELOCLI: velocli was ended\n");
  ASSERT_EQ(broker.Requests().size(), 1u);
  const std::string req = broker.Requests()[0];
  EXPECT_NE(req.find(R"("token":"tok","args":["doc","export","in.docx","--format","png"],"cwd":")"), std::string::npos)
      << req;
  EXPECT_NE(req.find(R"("SESSION_ID":"s1")"), std::string::npos) << req;
}

TEST(VelocliProxyTest, WithoutABrokerItFailsOnItsOwn) {
  ChildProcess child(BinaryPath("quillo-velocli-proxy"), {"--help"}, {});
  ChildResult r = child.Wait();
  EXPECT_EQ(r.exitCode, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "VELOCLI: 服务未初始化。\n");
}

}  // namespace
}  // namespace tests::e2e
