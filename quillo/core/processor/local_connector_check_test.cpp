// The local branch of connector/check over a fake catalogue: the refusals in their order, the
// authorisation the asking connection gives, and the fixed failure text for everything else.
#include "quillo/core/methods/connectors/local_check.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "quillo/core/processor/processor_test_support.h"

namespace quillo::core::processor {
namespace {

using testing::Harness;

class fakeLocalCatalog final : public LocalConnectorCatalog {
 public:
  base::Error LoadError() const override { return loadErr; }
  bool Contains(std::string_view name) const override { return name == "calendar"; }
  base::Error loadErr;
};

constexpr std::string_view kCalendar =
    R"({"jsonrpc":"2.0","id":"c1","method":"connector/check","params":{"connector":{"name":"calendar",)"
    R"("type":"official","kind":"local"}}})";

class LocalConnectorCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Start();
    h.Handshake();
  }
  // authorize reads the connector/authorize request and answers it with result.
  std::string authorize(const std::string& result) {
    const std::string req = h.Next();
    auto m = testing::Parse(req);
    EXPECT_EQ(m.Method, "connector/authorize") << req;
    EXPECT_NE(req.find(R"("params":{"name":"calendar"})"), std::string::npos) << req;
    h.Send(R"({"jsonrpc":"2.0","id":)" + m.ID + R"(,"result":)" + result + "}");
    return req;
  }

  base::FakeClock clock;
  std::shared_ptr<fakeLocalCatalog> catalog = std::make_shared<fakeLocalCatalog>();
  Harness h{"", ProcessorOptions{.Clock = &clock, .LocalConnectorCheck = true, .LocalConnectors = catalog}};
};

TEST_F(LocalConnectorCheckTest, TheAskingConnectionAuthorises) {
  struct tc {
    const char* name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"output and err", R"({"output":"granted","err":""})", R"({"output":"granted","err":""})"},
      {"only output", R"({"output":"granted"})",
       R"({"output":"","err":"Desktop 授权失败或连接已断开，请重试"})"},
      {"err not a text", R"({"output":"","err":5})", R"({"output":"","err":"Desktop 授权失败或连接已断开，请重试"})"},
  };
  for (const auto& c : cases) {
    h.Send(kCalendar);
    authorize(c.answer);
    EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":"c1","result":)" + c.want + "}") << c.name;
  }
}

TEST_F(LocalConnectorCheckTest, NoAnswerWithinTheLimit) {
  h.Send(kCalendar);
  const std::string req = h.Next();
  EXPECT_NE(req.find("connector/authorize"), std::string::npos) << req;
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(180));
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":"c1","result":{"output":"","err":"Desktop 授权失败或连接已断开，请重试"}})");
}

TEST_F(LocalConnectorCheckTest, Refusals) {
  auto code = [](Harness& h, std::string_view id) {
    const std::string got = h.Next();
    EXPECT_NE(got.find(std::string(R"("id":")") + std::string(id) + "\""), std::string::npos) << got;
    auto m = testing::Parse(got);
    return m.Error ? m.Error->Code : 0;
  };
  // An unknown name, or another type: -32602.
  h.Send(R"({"jsonrpc":"2.0","id":"a","method":"connector/check","params":{"connector":{"name":"mail","type":"official","kind":"local"}}})");
  EXPECT_EQ(code(h, "a"), -32602);
  h.Send(R"({"jsonrpc":"2.0","id":"b","method":"connector/check","params":{"connector":{"name":"calendar","type":"custom","kind":"local"}}})");
  EXPECT_EQ(code(h, "b"), -32602);
  // No origin connection: -32600.
  auto m = testing::Parse(kCalendar);
  ASSERT_FALSE(h.P().Incoming().Send(base::Context::Background(), std::move(m)));
  EXPECT_EQ(code(h, "c1"), -32600);
  // The switch off: -32601 (checked before the origin).
  Harness off{"", ProcessorOptions{.Clock = &clock, .LocalConnectorCheck = false, .LocalConnectors = catalog}};
  off.Start();
  off.Handshake();
  off.Send(kCalendar);
  EXPECT_EQ(code(off, "c1"), -32601);
  // A catalogue that failed to load knows no connector.
  catalog->loadErr = base::New("bad schema");
  h.Send(kCalendar);
  EXPECT_EQ(code(h, "c1"), -32602);
}

}  // namespace
}  // namespace quillo::core::processor
