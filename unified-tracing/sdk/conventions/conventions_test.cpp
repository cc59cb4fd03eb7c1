#include "unified-tracing/sdk/conventions/conventions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testsupport/ok.h"

namespace unified_tracing::sdk::conventions {
namespace {

TEST(ConventionsJSONTest, GoldenMessages) {
  InputMessages in{
      {.Role = "system", .Parts = std::vector<Part>{TextPart{.Content = "a <b> & c\u2028"}}},
      {.ID = "m2",
       .Role = "assistant",
       .Parts = std::vector<Part>{ReasoningPart{.Content = "think"},
                                  ToolCallRequestPart{.Name = "search"},
                                  ToolCallRequestPart{.ID = "c1", .Name = "search", .Arguments = RawJSON{R"({ "q" : 1 })"}},
                                  ToolCallRequestPart{.Name = "echo", .Arguments = std::string("plain")}},
       .Name = "writer"},
      {.Role = "tool",
       .Parts = std::vector<Part>{ToolCallResponsePart{.ID = "c1"},
                                  ToolCallResponsePart{.Response = RawJSON{"[1,2]"}},
                                  GenericPart{R"({"type":"x","b":2,"a":1})"}, std::monostate{}}},
      {.Role = "user"},
  };
  auto got = Marshal(in);
  ASSERT_OK(got);
  EXPECT_EQ(*got,
            R"([{"role":"system","parts":[{"type":"text","content":"a \u003cb\u003e \u0026 c\u2028"}]},)"
            R"({"id":"m2","role":"assistant","parts":[{"type":"reasoning","content":"think"},)"
            R"({"type":"tool_call","name":"search"},)"
            R"({"type":"tool_call","id":"c1","name":"search","arguments":{"q":1}},)"
            R"({"type":"tool_call","name":"echo","arguments":"plain"}],"name":"writer"},)"
            R"({"role":"tool","parts":[{"type":"tool_call_response","id":"c1","response":null},)"
            R"({"type":"tool_call_response","response":[1,2]},{"type":"x","b":2,"a":1},null]},)"
            R"({"role":"user","parts":null}])");

  OutputMessages out{{.Role = "assistant", .Parts = std::vector<Part>{}},
                     {.Role = "assistant", .Parts = std::vector<Part>{TextPart{.Content = "ok"}}, .FinishReason = "stop"}};
  EXPECT_EQ(Marshal(out).value_or("?"),
            R"([{"role":"assistant","parts":[],"finish_reason":""},)"
            R"({"role":"assistant","parts":[{"type":"text","content":"ok"}],"finish_reason":"stop"}])");
  EXPECT_EQ(Marshal(InputMessages{}).value_or("?"), "[]");
}

TEST(ConventionsJSONTest, GoldenOtherRecords) {
  SystemInstructions sys{TextPart{.Content = "be brief"},
                         BlobPart{.Modality = "image", .Content = "AAAA"},
                         UriPart{.MimeType = "image/png", .Modality = "image", .Uri = "https://x/y.png"},
                         FilePart{.Type = "file", .Modality = "image", .FileID = "f1"},
                         ServerToolCallPart{.Name = "web", .ServerToolCall = RawJSON{R"({"q":"w"})"}},
                         ServerToolCallResponsePart{.ID = "s1"}};
  EXPECT_EQ(Marshal(sys).value_or("?"),
            R"([{"type":"text","content":"be brief"},{"type":"blob","modality":"image","content":"AAAA"},)"
            R"({"type":"uri","mime_type":"image/png","modality":"image","uri":"https://x/y.png"},)"
            R"({"type":"file","modality":"image","file_id":"f1"},)"
            R"({"type":"server_tool_call","name":"web","server_tool_call":{"q":"w"}},)"
            R"({"type":"server_tool_call_response","id":"s1","server_tool_call_response":null}])");
  ToolDefinitions tools{{.Type = "function", .Name = "search"},
                        {.Type = "function", .Name = "f", .Description = "d", .Parameters = RawJSON{R"({"type":"object"})"}}};
  EXPECT_EQ(Marshal(tools).value_or("?"),
            R"([{"type":"function","name":"search"},)"
            R"({"type":"function","name":"f","description":"d","parameters":{"type":"object"}}])");
  EXPECT_EQ(Marshal(RetrievalDocuments{{"d1", 0.5}, {"d2", 1e21}}).value_or("?"),
            R"([{"id":"d1","score":0.5},{"id":"d2","score":1e+21}])");
}

TEST(ConventionsJSONTest, InvalidRawJSONIsAnError) {
  struct Case {
    std::string name;
    Part part;
  } cases[] = {
      {"arguments", ToolCallRequestPart{.Name = "f", .Arguments = RawJSON{"{not json"}}},
      {"generic part", GenericPart{"[1,"}},
      {"server call", ServerToolCallPart{.ServerToolCall = RawJSON{"nope"}}},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.part);
    EXPECT_FALSE(got.has_value()) << c.name;
  }
  EXPECT_FALSE(Marshal(RetrievalDocuments{{"d", std::nan("")}}).has_value());
}

TEST(ConventionsTopologyTest, AttributesInOrderWhenSet) {
  EXPECT_TRUE(AgentTopologyAttrs({}).empty());
  EXPECT_EQ(AgentTopologyAttrs({.Iteration = 0, .NodeCount = 0}),
            (std::vector<otel::Attribute>{otel::Int64Attribute("gen_ai.agent.iteration", 0)}));
  EXPECT_EQ(AgentTopologyAttrs({.Parent = "p", .ParallelGroup = "g", .Iteration = -2, .GraphType = "dag", .NodeCount = 5}),
            (std::vector<otel::Attribute>{
                otel::StringAttribute("gen_ai.agent.parent", "p"), otel::StringAttribute("gen_ai.agent.parallel_group", "g"),
                otel::Int64Attribute("gen_ai.agent.iteration", -2), otel::StringAttribute("gen_ai.agent.graph_type", "dag"),
                otel::Int64Attribute("gen_ai.agent.node_count", 5)}));
}

}  // namespace
}  // namespace unified_tracing::sdk::conventions
