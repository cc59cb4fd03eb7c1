#include "quillo/core/connectors/connector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "quillo/core/connectors/logger.h"
#include "testsupport/ok.h"

namespace quillo::core::connectors {
namespace {

TEST(ConfigHash, IsFNV1a128OfTheSortedEncoding) {
  EXPECT_EQ(ConfigHashOfText(""), ConfigHash(nullptr));
  EXPECT_EQ(ConfigHash(base::json::Parse(R"({"name":"x","kind":"","config":{"a":1}})").value()),
            "90b3ac58c9fb38c21784bb31d21b14da");
  EXPECT_EQ(ConfigHashOfText(R"({"config":{"a":1},"name":"x","kind":""})"),
            "90b3ac58c9fb38c21784bb31d21b14da")
      << "the keys' order does not count";
  EXPECT_EQ(ConfigHashOfText(R"( {"b":[1,{"d":2,"c":3}],"a":"<"} )"),
            ConfigHash(base::json::Parse(R"({"a":"<","b":[1,{"c":3,"d":2}]})").value()));
  EXPECT_EQ(ConfigHashOfText("{"), "");
  EXPECT_EQ(ConfigHashOfText("1.5").size(), 32u);
}

TEST(MCPInitializeError, WrapsItsCauseAndIsFoundThroughWrapping) {
  base::Error cause = base::New("no handshake");
  base::Error err = base::Errorf("check failed: %w", NewMCPInitializeError(cause));
  EXPECT_EQ(err.Text(), "check failed: MCP service initialization failed: no handshake");
  EXPECT_NE(base::As<MCPInitializeError>(err), nullptr);
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(MCPInitializeError().Text(), "MCP service initialization failed");
}

TEST(TextLogger, WritesKeysButNeverValues) {
  struct Case {
    Fields fields;
    std::string want;
  } cases[] = {
      {{}, "[connectors] DEBUG route start"},
      {{{"id", "c1"}, {"count", 3}}, "[connectors] DEBUG route start id=<value> count=<value>"},
      {{{"Config", "{}"}, {"access_token", "t"}, {"headers", "h"}, {"err", base::New("x")}},
       "[connectors] DEBUG route start Config=[redacted] access_token=[redacted] headers=[redacted] "
       "err=<value>"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextLine(Level::Debug, "route start", c.fields), c.want);
  EXPECT_EQ(TextLine(Level::Warn, "w", {{"phase", "connectors"}}), "[connectors] WARN w phase=<value>");
}

TEST(NativeConnector, ClosesOnceAndAlwaysSucceeds) {
  NativeConnector c("mail-1", NopLogger());
  int closed = 0;
  c.OnClose([&] { ++closed; });
  EXPECT_OK(c.Close());
  EXPECT_OK(c.Close());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(c.ID(), "mail-1");
}

TEST(NativeToolRegistry, DispatchesByNameInRegistrationOrder) {
  NativeToolRegistry r;
  r.Register({.Name = "b"}, [](const base::Context&, const nlohmann::json&) { return TextResult("B"); });
  r.Register({.Name = "a"}, [](const base::Context&, const nlohmann::json& args) {
    return TextResult(args.is_object() ? "object" : "none");
  });
  ASSERT_EQ(r.GetTools().size(), 2u);
  EXPECT_EQ(r.GetTools()[0].Name, "b");
  auto got = r.Dispatch(base::Context::Background(), "a", nlohmann::json::object());
  ASSERT_OK(got);
  EXPECT_EQ(got->Content[0].Text, "object");
  EXPECT_EQ(r.Dispatch(base::Context::Background(), "c", nullptr).error().Text(), "tool \"c\" not found");
}

TEST(FileURI, IsAnAbsoluteEscapedFileURL) {
  EXPECT_EQ(FileURI("/tmp/a b/c#d.txt"), "file:///tmp/a%20b/c%23d.txt");
  EXPECT_EQ(FileURI("/x/图.png"), "file:///x/%E5%9B%BE.png");
  auto cwd = base::fs::Getwd();
  ASSERT_OK(cwd);
  EXPECT_EQ(FileURI("rel.txt"), FileURI(*cwd + "/rel.txt"));
}

TEST(ToolInfoRecord, EncodesItsKeysInOrder) {
  std::vector<ToolInfo> tools = {{.Name = "a", .Description = "<d>", .InputSchema = R"({"type":"object"})"},
                                 {.Name = "b"}};
  EXPECT_EQ(base::record::Marshal(tools).value_or("?"),
            R"([{"name":"a","description":"\u003cd\u003e","input_schema":{"type":"object"}},)"
            R"({"name":"b","description":"","input_schema":null}])");
}

}  // namespace
}  // namespace quillo::core::connectors
