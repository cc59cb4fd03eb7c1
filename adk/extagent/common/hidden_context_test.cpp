#include "adk/extagent/common/hidden_context.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace adk::extagent::common {
namespace {

namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;

TEST(SystemInjectMessage, ModelContext) {
  const SystemInjectMessage env{.Type = "envContext", .Context = "abc"};
  EXPECT_EQ(env.ModelContext(), "abc");
  EXPECT_EQ((SystemInjectMessage{.Type = "modeReminder"}.ModelContext()), "");
  EXPECT_EQ((SystemInjectMessage{.Type = "turnBundle", .Context = "own"}.ModelContext()), "")
      << "a bundle renders its parts only";

  const SystemInjectMessage bundle{.Type = "turnBundle",
                                   .Parts = {{.Type = "envContext", .Context = "a"},
                                             {.Type = "currentTodos"},
                                             {.Type = "editedCanvas", .Context = "b"}}};
  EXPECT_EQ(bundle.ModelContext(), "a\n\nb");

  const SystemInjectMessage nested{
      .Type = "turnBundle",
      .Parts = {{.Type = "turnBundle",
                 .Parts = {{.Type = "envContext", .Context = "x"}, {.Type = "envContext", .Context = "y"}}},
                {.Type = "turnBundle"},
                {.Type = "modeReminder", .Context = "z"}}};
  EXPECT_EQ(nested.ModelContext(), "x\n\ny\n\nz");
}

TEST(TodoPayload, ParseFromValues) {
  auto parsed = ParseTodoPayload(v3::Value(v3::RawJSON{
      R"({"todos":[{"id":"1","content":"write","status":"pending","extra":true}],"plan_path":"plans/a.md"})"}));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->Todos.size(), 1u);
  EXPECT_EQ(parsed->Todos[0], (TodoItemPayload{"1", "write", "pending"}));
  EXPECT_EQ(parsed->PlanPath, "plans/a.md");

  EXPECT_FALSE(ParseTodoPayload(v3::Value(v3::RawJSON{"42"})));
  EXPECT_FALSE(ParseTodoPayload(v3::Value(std::string("todos"))));
  EXPECT_FALSE(ParseTodoPayload(v3::Value(v3::RawJSON{R"({"todos":[{"id":1}]})"})));
  EXPECT_FALSE(ParseTodoPayload(static_cast<const TodoPayload*>(nullptr)));

  TodoPayload record;
  record.Todos.push_back({"7", "c", "done"});
  record.PlanPath = "p";
  auto same = ParseTodoPayload(&record);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Todos[0].ID, "7");
  EXPECT_EQ(same->PlanPath, "p");
}

std::shared_ptr<const v3::Event> todoStart(std::string type, std::string payload) {
  auto ev = std::make_shared<v3::ComponentStart>();
  ev->Type = std::move(type);
  ev->Payload = v3::RawJSON{std::move(payload)};
  return ev;
}

TEST(TodoPayload, ActiveTodosAreTheLatestNonEmptyList) {
  auto end = std::make_shared<v3::ComponentEnd>();
  end->Type = "c_todo";
  end->FullContent = v3::RawJSON{R"({"todos":[{"id":"Z","content":"","status":""}]})"};
  const EventList events = {
      todoStart("c_todo", R"({"todos":[{"id":"A","content":"a","status":"done"}],"plan_path":"p1"})"),
      todoStart("c_todo", R"({"todos":[],"plan_path":"p2"})"),
      todoStart(
          "c_todo",
          R"({"todos":[{"id":"B","content":"b","status":"pending"},{"id":"C","content":"c","status":"pending"}],"plan_path":"p3"})"),
      todoStart("c_todo", R"(not json)"),
      todoStart("c_plan", R"({"todos":[{"id":"D","content":"d","status":"pending"}]})"),
      end,
  };
  const TodoPayload active = ActiveTodosFromEvents(events);
  ASSERT_EQ(active.Todos.size(), 2u);
  EXPECT_EQ(active.Todos[0].ID, "B");
  EXPECT_EQ(active.Todos[1].ID, "C");
  EXPECT_EQ(active.PlanPath, "p3");

  const TodoPayload none = ActiveTodosFromEvents({todoStart("c_text", R"({"todos":[{"id":"A"}]})")});
  EXPECT_TRUE(none.Todos.empty());
  EXPECT_EQ(none.PlanPath, "");
}

llm::ContentPtr hcText(std::string s) { return llm::MakeContent<llm::TextContent>(std::move(s)); }
llm::ContentPtr hcFailure(std::string s) { return llm::MakeContent<llm::ToolFailureContent>(std::move(s)); }
llm::ContentPtr hcMulti(std::vector<llm::ContentPtr> parts) {
  return llm::MakeContent<llm::MultimodalContent>(std::move(parts));
}

TEST(ToolFailure, CarriesAnErrorAndReadsAsText) {
  EXPECT_FALSE(ResultError(nullptr));
  EXPECT_FALSE(ResultError(hcText("fine")));
  EXPECT_EQ(ResultError(hcFailure("x")).Text(), "x");
  EXPECT_EQ(ResultError(hcMulti({hcText("ok"), hcFailure("y"), hcFailure("z")})).Text(), "y");
  EXPECT_FALSE(
      ResultError(hcMulti({hcText("ok"), llm::MakeContent<llm::ImageContent>("https://i.example/a.png")})));

  std::string quoted;
  llm::AppendContentJSON(quoted, hcFailure("say \"no\""));
  EXPECT_EQ(quoted, R"("say \"no\"")");
  llm::Message asFailure{.Role = llm::Role::Tool, .Content = hcFailure("a <b> \"c\"")};
  llm::Message asText{.Role = llm::Role::Tool, .Content = hcText("a <b> \"c\"")};
  EXPECT_EQ(asFailure.MarshalJSON(), asText.MarshalJSON()) << "a failure serialises exactly like plain text";

  struct keepSix final : llm::Redactor {
    std::string Redact(const base::Context&, std::string_view s) const override {
      return std::string(s.substr(0, 6)) + "***";
    }
  };
  auto redacted = llm::RedactContent(base::Context(), std::make_shared<keepSix>(), hcFailure("token=abc"));
  EXPECT_EQ(redacted->Text(), "token=***");
  EXPECT_EQ(ResultError(redacted).Text(), "token=***") << "redaction keeps the failure mark";
}

TEST(ToolFailure, NormalizeToolResultsReplacesFailuresInACopy) {
  const auto image = llm::MakeContent<llm::ImageContent>("https://i.example/a.png");
  const std::vector<llm::Message> clean = {{.Role = llm::Role::User, .Content = hcText("q")},
                                           {.Role = llm::Role::Tool, .Content = hcText("r")}};
  const auto same = NormalizeToolResults(clean);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].Content, clean[0].Content);
  EXPECT_EQ(same[1].Content, clean[1].Content);

  const std::vector<llm::Message> input = {
      {.Role = llm::Role::User, .Content = hcText("q")},
      {.Role = llm::Role::Tool, .Content = hcMulti({image, hcFailure("y")})},
      {.Role = llm::Role::Tool, .Content = hcFailure("plain")}};
  const auto out = NormalizeToolResults(input);
  ASSERT_EQ(out.size(), 3u);
  const auto* mm = std::get_if<llm::MultimodalContent>(out[1].Content.get());
  ASSERT_NE(mm, nullptr);
  ASSERT_EQ(mm->Parts.size(), 2u);
  EXPECT_EQ(mm->Parts[0], image) << "parts without an error are kept as they are";
  ASSERT_NE(std::get_if<llm::TextContent>(mm->Parts[1].get()), nullptr);
  EXPECT_EQ(mm->Parts[1]->Text(), "y");
  ASSERT_NE(std::get_if<llm::TextContent>(out[2].Content.get()), nullptr);
  EXPECT_EQ(out[2].Content->Text(), "plain");
  EXPECT_FALSE(ResultError(out[1].Content));

  const auto* before = std::get_if<llm::MultimodalContent>(input[1].Content.get());
  ASSERT_NE(before, nullptr);
  EXPECT_NE(std::get_if<llm::ToolFailureContent>(before->Parts[1].get()), nullptr) << "the input is untouched";
  EXPECT_NE(std::get_if<llm::ToolFailureContent>(input[2].Content.get()), nullptr);
}

}  // namespace
}  // namespace adk::extagent::common
