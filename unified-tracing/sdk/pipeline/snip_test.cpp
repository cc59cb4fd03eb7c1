#include <gtest/gtest.h>

#include <mutex>

#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "unified-tracing/sdk/log/log_testing.h"
#include "unified-tracing/sdk/pipeline/processor.h"

namespace unified_tracing::sdk::pipeline {
namespace {

namespace scv = ::unified_tracing::sdk::conventions;
using ::rer_over::pkg::httpclient::testing::LocalServer;

// snipServer takes the prompt-snip PUTs and answers with the status it is told to.
struct snipServer {
  snipServer() {
    srv.srv().Put("/api/v1/dev/prompt-snip", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      bodies.push_back(req.body);
      auths.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
      res.status = status;
    });
    srv.Start();
  }
  size_t puts() {
    std::lock_guard l(mu);
    return bodies.size();
  }
  LocalServer srv;
  std::mutex mu;
  int status = 200;
  std::vector<std::string> bodies, auths;
};

scv::ChatMessage snipMsg(const std::string& role, std::vector<scv::Part> parts, const std::string& id = "") {
  return {.ID = id, .Role = role, .Parts = std::move(parts)};
}

std::unique_ptr<HTTPPromptSnipRegistrar> snipRegistrar(const std::string& base, const std::string& token,
                                                       const base::Clock* clock) {
  auto r = std::make_unique<HTTPPromptSnipRegistrar>(base, token);
  r->Clock = clock;
  return r;
}

TEST(PromptSnipTest, RegistersAPromptOnceUnderTheHashOfItsNormalisedText) {
  snipServer ss;
  base::FakeClock clock;
  auto reg = snipRegistrar(ss.srv.URL("//"), "tok", &clock);
  const scv::SystemInstructions first{scv::TextPart{.Content = "You are helpful.  \r\nBe brief.\t"}};
  const scv::SystemInstructions again{scv::TextPart{.Content = "You are helpful.\nBe brief."}};
  const std::string hash = PromptHashHex("You are helpful.\nBe brief.");

  SnipResult r = RegisterSystemPromptSnip(reg.get(), {}, first);
  EXPECT_EQ(r.Hash, hash);
  EXPECT_TRUE(r.OmitSystemTag);
  EXPECT_TRUE(r.SystemInstructions.empty());
  EXPECT_EQ(snipExtrasFromResult(r), std::vector<otel::Attribute>{otel::StringAttribute("gen_ai.system_instructions.hash", hash)});
  EXPECT_EQ(RegisterSystemPromptSnip(reg.get(), {}, again).Hash, hash);
  {
    std::lock_guard l(ss.mu);
    ASSERT_EQ(ss.bodies.size(), 1u);  // the second turn sends nothing
    EXPECT_EQ(ss.bodies[0], R"({"hash":")" + hash + R"(","text":"[{\"type\":\"text\",\"content\":\"You are helpful.  \\r\\nBe brief.\\t\"}]"})");
    EXPECT_EQ(ss.auths[0], "Bearer tok");
  }

  // The system message at index 0 leaves the messages; its id stays a channel of its own.
  const scv::InputMessages msgs{snipMsg("system", {scv::TextPart{.Content = "sys"}}, "s1"),
                                snipMsg("user", {scv::TextPart{.Content = "hi"}})};
  SnipResult m = RegisterSystemPromptSnip(reg.get(), msgs, {});
  EXPECT_EQ(m.MessagesSystemHash, PromptHashHex("sys"));
  EXPECT_EQ(m.MessagesSystemIndex, 0);
  EXPECT_EQ(m.Messages, scv::InputMessages{msgs[1]});
  EXPECT_EQ(snipExtrasFromResult(m),
            (std::vector<otel::Attribute>{otel::StringAttribute("gen_ai.input.messages.system.hash", PromptHashHex("sys")),
                                          otel::Int64Attribute("gen_ai.input.messages.system.index", 0)}));
  std::lock_guard l(ss.mu);
  ASSERT_EQ(ss.bodies.size(), 2u);
  EXPECT_EQ(ss.bodies[1], R"({"hash":")" + PromptHashHex("sys") +
                              R"(","text":"{\"id\":\"s1\",\"role\":\"system\",\"parts\":[{\"type\":\"text\",\"content\":\"sys\"}]}"})");
}

TEST(PromptSnipTest, AFailingServiceKeepsThePromptAndIsLeftAloneForThirtySeconds) {
  snipServer ss;
  {
    std::lock_guard l(ss.mu);
    ss.status = 500;
  }
  base::FakeClock clock;
  log::testing::ScopedBusinessLog logs;
  auto reg = snipRegistrar("http://me:pw@127.0.0.1:" + std::to_string(ss.srv.port()), "", &clock);
  const scv::InputMessages msgs{snipMsg("system", {scv::TextPart{.Content = "sys prompt"}})};
  const scv::SystemInstructions instructions{scv::TextPart{.Content = "be kind"}};

  SnipResult r = RegisterSystemPromptSnip(reg.get(), msgs, instructions);
  EXPECT_TRUE(r.PreserveMessagesSystemPrefix);
  EXPECT_EQ(r.Messages, msgs);
  EXPECT_EQ(r.MessagesSystemIndex, -1);
  EXPECT_EQ(r.SystemInstructions, instructions);  // the instructions channel stays as it was
  EXPECT_EQ(r.Hash, "");
  EXPECT_EQ(ss.puts(), 2u);
  const std::string want = base::Sprintf("prompt snip: PUT http://127.0.0.1:%d/api/v1/dev/prompt-snip returned 500 Internal Server Error",
                                         ss.srv.port());
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{want, want}));
  {
    std::lock_guard l(ss.mu);
    EXPECT_FALSE(ss.auths[0].starts_with("Bearer"));  // no token, no bearer
  }

  clock.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(RegisterSystemPromptSnip(reg.get(), msgs, instructions).PreserveMessagesSystemPrefix);
  EXPECT_EQ(ss.puts(), 2u);  // still backing off
  {
    std::lock_guard l(ss.mu);
    ss.status = 204;
  }
  clock.Advance(std::chrono::seconds(2));
  SnipResult later = RegisterSystemPromptSnip(reg.get(), msgs, instructions);
  EXPECT_EQ(ss.puts(), 4u);
  EXPECT_EQ(later.MessagesSystemIndex, 0);
  EXPECT_TRUE(later.OmitSystemTag);
  EXPECT_TRUE(reg->KnownRegistered(later.Hash));
}

// countingRegistrar knows nothing on its own: every turn asks it.
struct countingRegistrar final : PromptSnipRegistrar {
  bool Register(const std::string&, const std::string&) override {
    ++calls;
    return true;
  }
  int calls = 0;
};

TEST(PromptSnipTest, WhatIsLeftUnsnipped) {
  countingRegistrar reg;
  const scv::InputMessages fileOnly{snipMsg("system", {scv::FilePart{.Type = "file", .FileID = "f1"}})};
  EXPECT_EQ(RegisterSystemPromptSnip(&reg, fileOnly, {}).Messages, fileOnly);
  const scv::InputMessages second{snipMsg("user", {scv::TextPart{.Content = "hi"}}),
                                  snipMsg("system", {scv::TextPart{.Content = "sys"}})};
  EXPECT_EQ(RegisterSystemPromptSnip(&reg, second, {}).MessagesSystemIndex, -1);
  EXPECT_EQ(reg.calls, 0);
  const scv::InputMessages first{snipMsg("system", {scv::TextPart{.Content = "sys"}})};
  {
    testsupport::ScopedEnv off("ZEB_MESSAGE_SNIP", "off");
    SnipResult r = RegisterSystemPromptSnip(&reg, first, {scv::TextPart{.Content = "x"}});
    EXPECT_EQ(r.Messages, first);
    EXPECT_EQ(r.MessagesSystemIndex, -1);
    EXPECT_EQ(r.Hash, "");
  }
  EXPECT_EQ(RegisterSystemPromptSnip(nullptr, first, {}).MessagesSystemIndex, -1);
  EXPECT_EQ(reg.calls, 0);
  (void)RegisterSystemPromptSnip(&reg, first, {});
  (void)RegisterSystemPromptSnip(&reg, first, {});
  EXPECT_EQ(reg.calls, 2);
}

TEST(PromptSnipTest, TextNormalisationHashAndAttributes) {
  struct Case {
    std::string in, want;
  } cases[] = {{"  a \r\n b\r c  ", "a\nb\nc"}, {"x\n\n y", "x\n\ny"}, {"\u00a0a\u3000\n", "a"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(NormalizePromptText(c.in), c.want) << c.in;
  EXPECT_EQ(PromptHashHex(""), "");
  EXPECT_EQ(PromptHashHex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");

  const std::string good = PromptHashHex("abc");
  EXPECT_TRUE(snipExtrasFromResult({.Hash = good.substr(1)}).empty());
  EXPECT_TRUE(snipExtrasFromResult({.Hash = "A" + good.substr(1)}).empty());
  EXPECT_EQ(snipExtrasFromResult({.MessagesSystemHash = "bad", .MessagesSystemIndex = 0}),
            std::vector<otel::Attribute>{otel::Int64Attribute("gen_ai.input.messages.system.index", 0)});
  EXPECT_EQ(snipExtrasFromResult({.MessagesSystemHash = good, .MessagesSystemIndex = -1}),
            std::vector<otel::Attribute>{otel::StringAttribute("gen_ai.input.messages.system.hash", good)});

  EXPECT_EQ(parseSuffixes("a.b.z.s"), (std::pair<std::string, std::vector<std::string>>{"a.b", {"z", "s"}}));
  EXPECT_EQ(parseSuffixes("gen_ai.tool.input"), (std::pair<std::string, std::vector<std::string>>{"gen_ai.tool.input", {}}));
  EXPECT_EQ(parseSuffixes("a.s.b"), (std::pair<std::string, std::vector<std::string>>{"a.s.b", {}}));
}

TEST(PromptSnipTest, TheRegistryFormLeavesOutASnippedSystemDefinition) {
  testsupport::ScopedEnv trim("ZEB_MESSAGE_TRIM", "on");
  auto reg = std::make_shared<countingRegistrar>();
  ProcessorPtr p = NewProcessor({WithPromptSnipRegistrar(reg)});
  const scv::InputMessages msgs{snipMsg("system", {scv::TextPart{.Content = "sys"}}), snipMsg("user", {scv::TextPart{.Content = "hi"}})};
  TrimContext ctx{.Operation = "chat", .ConversationID = "C", .TraceID = "T"};
  auto got = EncodeInputMessages(p.get(), msgs, "", StageNone, &ctx);
  ASSERT_OK(got);
  ASSERT_GE(got->size(), 4u);
  EXPECT_EQ((*got)[0], otel::StringAttribute("gen_ai.input.messages.system.hash", PromptHashHex("sys")));
  EXPECT_EQ((*got)[1], otel::Int64Attribute("gen_ai.input.messages.system.index", 0));
  auto ids = AssignMessageIDs(msgs);
  ASSERT_OK(ids);
  EXPECT_EQ((*got)[3], otel::StringAttribute("gen_ai.input.message_seq", "[\"" + (*ids)[0].ID + "\",\"" + (*ids)[1].ID + "\"]"));
  EXPECT_EQ(got->back().Key, "gen_ai.input.message_defs");
  auto defs = scv::UnmarshalInputMessages(std::get<std::string>(got->back().Value));
  ASSERT_OK(defs);
  EXPECT_EQ(*defs, scv::InputMessages{(*ids)[1]});
  EXPECT_EQ(reg->calls, 1);
}

}  // namespace
}  // namespace unified_tracing::sdk::pipeline
