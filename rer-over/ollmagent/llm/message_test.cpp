#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/message_copy.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rer-over/ollmagent/llm/parameters.h"
#include "rer-over/ollmagent/llm/request_bytes_testing.h"
#include "rer-over/ollmagent/llm/tool_texts.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace rer_over::ollmagent::llm {
namespace {

TEST(LLMRole, TextsAndReading) {
  EXPECT_EQ(String(Role::Assistant), "assistant");
  EXPECT_EQ(String(static_cast<Role>(7)), "unknown");
  EXPECT_EQ(String(static_cast<Role>(-1)), "unknown");
  Message m;
  m.Role = static_cast<Role>(7);
  EXPECT_TRUE(m.MarshalJSON().starts_with(R"({"role":"unknown",)"));

  EXPECT_EQ(UnmarshalRoleJSON(R"("tool")").value_or(Role::User), Role::Tool);
  auto upper = UnmarshalRoleJSON(R"("User")");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), R"(llm: unknown role "User")");
  EXPECT_FALSE(UnmarshalRoleJSON("1"));
  EXPECT_FALSE(UnmarshalRoleJSON("\"user"));
}

TEST(LLMMessage, JSONAlwaysCarriesFinishReasonAndNeverUsage) {
  Message m = UserMessage("hi");
  m.Usage.Mut().TotalTokens = 9;
  EXPECT_EQ(m.MarshalJSON(), R"({"role":"user","content":"hi","FinishReason":""})");

  Message a;
  a.Role = Role::Assistant;
  a.ReasoningContent = "think";
  a.ToolCalls = {ToolCall{.Type = "function", .ID = "c1", .Index = 0, .Function = {"f", "{}"}}};
  a.FinishReason = FinishReason::ToolCalls;
  a.Name = "bot";
  EXPECT_EQ(
      a.MarshalJSON(),
      R"({"role":"assistant","content":null,"reasoning_content":"think","tool_calls":[{"type":"function",)"
      R"("id":"c1","index":0,"function":{"name":"f","arguments":"{}"}}],"FinishReason":"tool_calls","name":"bot"})");

  // A provider's reason of no known kind is stored in its own words.
  Message other = UserMessage("hi");
  other.SetFinishReason("end_turn");
  EXPECT_EQ(other.FinishReason, FinishReason::Other);
  EXPECT_EQ(other.MarshalJSON(), R"({"role":"user","content":"hi","FinishReason":"end_turn"})");
}

// noCache is a cache instruction that is told apart by its address.
struct noCache : CacheControl {
  nlohmann::ordered_json AttachedValue() const override { return nullptr; }
  CacheControlKind Kind() const override { return 1; }
};

// fullMessage is a message with every member set.
Message fullMessage() {
  Message full;
  full.Role = Role::Assistant;
  full.Content = MakeContent<TextContent>("answer");
  full.ReasoningContent = "because";
  full.EncryptedContent = "sealed";
  full.ToolCalls = {ToolCall{.Type = "function", .ID = "c1", .Index = 2, .Function = {"f", "{}"}, .ThoughtSignature = "s"}};
  full.ToolCallID = "c0";
  full.PreviousResponseID = "resp-1";
  full.SetFinishReason("stop_sequence");  // a reason of no known kind, its words kept
  full.Type = "kind";
  full.Name = "name";
  full.CacheControl = std::make_shared<noCache>();
  full.Usage = Usage{.CompletionTokens = 1, .PromptTokens = 2, .TotalTokens = 3, .ReasoningTokens = 4, .Credits = 0.5,
                     .TaskID = "task", .CacheTokens = CacheTokens{.CreateCacheTokens = 5, .CachedTokens = 6}};
  return full;
}

TEST(LLMMessage, CopiesAreEqualToTheirOriginalsInEveryMember) {
  Message full = fullMessage();
  Message tool;
  tool.Role = Role::Tool;
  tool.Content = MakeContent<TextContent>("out");
  tool.ToolCallID = "c1";
  const std::vector<Message> from = {full, UserMessage("q"), Message{}, tool};

  std::vector<Message> out = {UserMessage("before")};
  AppendCopies(out, from);
  ASSERT_EQ(out.size(), from.size() + 1);
  EXPECT_EQ(out[0].Text(), "before");
  for (size_t i = 0; i < from.size(); ++i) {
    SCOPED_TRACE(i);
    const Message &a = out[i + 1], &b = from[i];
    EXPECT_EQ(a.MarshalJSON(), b.MarshalJSON());
    EXPECT_EQ(a.Role, b.Role);
    EXPECT_EQ(a.Content, b.Content);  // contents are shared
    EXPECT_EQ(a.ReasoningContent, b.ReasoningContent);
    EXPECT_EQ(a.EncryptedContent, b.EncryptedContent);
    EXPECT_EQ(a.ToolCalls, b.ToolCalls);
    EXPECT_EQ(a.ToolCallID, b.ToolCallID);
    EXPECT_EQ(a.PreviousResponseID, b.PreviousResponseID);
    EXPECT_EQ(a.FinishReason, b.FinishReason);
    EXPECT_EQ(a.OtherFinishReason, b.OtherFinishReason);
    EXPECT_EQ(a.Type, b.Type);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.CacheControl, b.CacheControl);
    EXPECT_EQ(a.Usage->CompletionTokens, b.Usage->CompletionTokens);
    EXPECT_EQ(a.Usage->PromptTokens, b.Usage->PromptTokens);
    EXPECT_EQ(a.Usage->TotalTokens, b.Usage->TotalTokens);
    EXPECT_EQ(a.Usage->ReasoningTokens, b.Usage->ReasoningTokens);
    EXPECT_EQ(a.Usage->Credits, b.Usage->Credits);
    EXPECT_EQ(a.Usage->TaskID, b.Usage->TaskID);
    EXPECT_EQ(a.Usage->CacheTokens.has_value(), b.Usage->CacheTokens.has_value());
    if (a.Usage->CacheTokens && b.Usage->CacheTokens) {
      EXPECT_EQ(a.Usage->CacheTokens->CreateCacheTokens, b.Usage->CacheTokens->CreateCacheTokens);
      EXPECT_EQ(a.Usage->CacheTokens->CachedTokens, b.Usage->CacheTokens->CachedTokens);
    }
  }
}

// A copy is told from anything else by its content object and every member: each change of one
// member of a copy, bare or full, makes it another message, and KeepCopies replaces it.
TEST(LLMMessage, ACopyIsToldApartByItsContentObjectAndEveryMember) {
  Message full = fullMessage();
  const Message bare = UserMessage("q");
  const std::vector<std::pair<std::string, std::function<void(Message&)>>> changes = {
      {"content, equal text", [](Message& m) { m.Content = MakeContent<TextContent>(m.Text()); }},
      {"content of another owner",
       [](Message& m) { m.Content = ContentPtr(std::make_shared<int>(0), m.Content.get()); }},
      {"role", [](Message& m) { m.Role = Role::System; }},
      {"reasoning", [](Message& m) { m.ReasoningContent += "x"; }},
      {"encrypted", [](Message& m) { m.EncryptedContent += "x"; }},
      {"tool calls", [](Message& m) { m.ToolCalls.push_back(ToolCall{.ID = "c9"}); }},
      {"tool call id", [](Message& m) { m.ToolCallID += "x"; }},
      {"previous response", [](Message& m) { m.PreviousResponseID += "x"; }},
      {"finish reason",
       [](Message& m) {
         m.FinishReason = m.FinishReason == FinishReason::Length ? FinishReason::Stop : FinishReason::Length;
       }},
      {"a provider's own finish words", [](Message& m) { m.OtherFinishReason += "x"; }},
      {"type", [](Message& m) { m.Type += "x"; }},
      {"name", [](Message& m) { m.Name += "x"; }},
      {"cache control", [](Message& m) { m.CacheControl = std::make_shared<noCache>(); }},
      {"completion tokens", [](Message& m) { m.Usage.Mut().CompletionTokens += 10; }},
      {"prompt tokens", [](Message& m) { m.Usage.Mut().PromptTokens += 10; }},
      {"total tokens", [](Message& m) { m.Usage.Mut().TotalTokens += 10; }},
      {"reasoning tokens", [](Message& m) { m.Usage.Mut().ReasoningTokens += 10; }},
      {"credits", [](Message& m) { m.Usage.Mut().Credits += 1; }},
      {"task", [](Message& m) { m.Usage.Mut().TaskID += "x"; }},
      {"cache tokens",
       [](Message& m) {
         m.Usage.Mut().CacheTokens =
             CacheTokens{.CreateCacheTokens = 50, .CachedTokens = m.Usage->CacheTokens ? 6 : 0};
       }},
      {"cached tokens",
       [](Message& m) {
         m.Usage.Mut().CacheTokens = CacheTokens{.CreateCacheTokens = 5, .CachedTokens = 60};
       }},
  };
  const Message* const messages[] = {&bare, &full};
  for (const Message* of : messages) {
    std::vector<Message> copies;
    AppendCopies(copies, std::span(of, 1));
    EXPECT_TRUE(IsCopyOf(copies[0], *of));
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name + (of == &full ? " of a full message" : " of a bare one"));
      std::vector<Message> list = {UserMessage("lead")};
      AppendCopies(list, std::span(of, 1));
      change(list[1]);
      EXPECT_FALSE(IsCopyOf(list[1], *of));
      list.push_back(UserMessage("after"));
      KeepCopies(list, 1, std::span(of, 1));
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[0].Text(), "lead");
      EXPECT_TRUE(IsCopyOf(list[1], *of));
    }
  }
}

// A copy shares the original's rare members instead of copying them; whatever way one side then
// changes a member (set, appended to, emptied, taken, usage written), only that side changes, and
// the other still encodes, and compares, as it did.
TEST(LLMMessage, ChangingACopyLeavesItsOriginalAsItWas) {
  const std::vector<std::pair<std::string, std::function<void(Message&)>>> changes = {
      {"reasoning set", [](Message& m) { m.ReasoningContent = std::string("other"); }},
      {"reasoning appended to", [](Message& m) { m.ReasoningContent += "more"; }},
      {"encrypted appended to", [](Message& m) { m.EncryptedContent.append("more"); }},
      {"tool call id emptied", [](Message& m) { m.ToolCallID = ""; }},
      {"previous response cleared", [](Message& m) { m.PreviousResponseID.clear(); }},
      {"a provider's own finish words taken",
       [](Message& m) { EXPECT_EQ(m.OtherFinishReason.Take(), "stop_sequence"); }},
      {"type set", [](Message& m) { m.Type = std::string_view("other"); }},
      {"name set", [](Message& m) { m.Name = "other"; }},
      {"usage written", [](Message& m) { m.Usage.Mut().PromptTokens = 99; }},
      {"usage replaced", [](Message& m) { m.Usage = Usage{.TaskID = "other"}; }},
      {"usage dropped", [](Message& m) { m.Usage.reset(); }},
  };
  const Message want = fullMessage();
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    for (bool changeTheCopy : {true, false}) {
      Message original = fullMessage();
      Message copy = original;
      EXPECT_TRUE(copy.ReasoningContent.SharesWith(original.ReasoningContent));
      EXPECT_TRUE(copy.Usage.SharesWith(original.Usage));
      change(changeTheCopy ? copy : original);
      const Message& kept = changeTheCopy ? original : copy;
      const Message& changed = changeTheCopy ? copy : original;
      EXPECT_EQ(kept.MarshalJSON(), want.MarshalJSON());
      EXPECT_EQ(kept.Usage->PromptTokens, 2);
      EXPECT_EQ(kept.Usage->TaskID, "task");
      EXPECT_FALSE(IsCopyOf(changed, kept));
    }
  }
}

// A rare member emptied is gone: the message encodes, and is looked over, as one that never had it
// (a list of such messages is still told bare in a few loads). A message moved from keeps none.
TEST(LLMMessage, AnEmptiedMemberIsAsOneNeverSet) {
  const Message bare = UserMessage("q");
  Message m = bare;
  m.ReasoningContent = "r";
  m.EncryptedContent += "e";
  m.ToolCallID = std::string("c");
  m.Name = "n";
  m.Type = "t";
  ASSERT_FALSE(IsBare(m));
  m.ReasoningContent = "";
  m.EncryptedContent.clear();
  m.ToolCallID = std::string();
  m.Name += "";
  m.Name = std::string_view();
  (void)m.Type.Take();
  EXPECT_TRUE(m.ReasoningContent.empty());
  EXPECT_EQ(m.MarshalJSON(), bare.MarshalJSON());
  EXPECT_TRUE(IsBare(m));
  EXPECT_TRUE(IsCopyOf(m, bare));

  Message full = fullMessage();
  const std::string json = full.MarshalJSON();
  Message moved = std::move(full);
  EXPECT_EQ(moved.MarshalJSON(), json);
  // NOLINTBEGIN(bugprone-use-after-move): what the move left behind holds none of the texts
  EXPECT_TRUE(full.ReasoningContent.empty() && full.OtherFinishReason.empty() && full.Name.empty());
  EXPECT_FALSE(full.Usage.IsSet());
  // NOLINTEND(bugprone-use-after-move)
}

// KeepCopies makes the stretch after the lead copies of the messages, whatever the list held there,
// and ends the list after them.
TEST(LLMMessage, KeepCopiesMakesTheListsStretchCopiesOfTheMessages) {
  const std::vector<Message> from = {UserMessage("a"), UserMessage("b"), UserMessage("c")};
  const std::vector<std::pair<std::string, std::function<void(std::vector<Message>&)>>> changes = {
      {"as it was, then more", [](auto& l) { l.push_back(UserMessage("z")); }},
      {"one replaced by an equal one", [](auto& l) { l[2] = UserMessage("b"); }},
      {"one removed", [](auto& l) { l.erase(l.begin() + 2); }},
      {"one inserted", [](auto& l) { l.insert(l.begin() + 1, UserMessage("x")); }},
      {"shorter", [](auto& l) { l.resize(2); }},
      {"only the lead", [](auto& l) { l.resize(1); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    std::vector<Message> list = {UserMessage("lead")};
    AppendCopies(list, from);
    change(list);
    KeepCopies(list, 1, from);
    ASSERT_EQ(list.size(), from.size() + 1);
    EXPECT_EQ(list[0].Text(), "lead");
    for (size_t i = 0; i < from.size(); ++i) EXPECT_TRUE(IsCopyOf(list[i + 1], from[i])) << i;
  }
}

TEST(LLMMessage, ContentVariantsInsideAMessage) {
  struct contentCase {
    ContentPtr content;
    const char* json;
  };
  const contentCase cases[] = {
      {MakeContent<ImageContent>("u"), R"("u")"},
      {MakeContent<ImageDetailContent>("u", "high"), R"({"ImageContent":"u","detail":"high"})"},
      {MakeContent<ImageRefContent>("u", "k"), R"({"ImageContent":"u","Key":"k"})"},
      {MakeContent<DocumentContent>("s", "d"), R"({"Source":"s","DocumentContent":"d"})"},
      {MakeContent<ToolFailureContent>("exit \"2\"", "reason"), R"("exit \"2\"")"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendContentJSON(out, c.content);
    EXPECT_EQ(out, c.json);
  }
}

TEST(LLMMultimodal, PartTable) {
  MultimodalContent m({
      MakeContent<TextContent>("t"),
      MakeContent<ImageContent>("u1"),
      MakeContent<ImageDetailContent>("u2", "low"),
      MakeContent<ImageRefContent>("u3", "k3"),
      MakeContent<DocumentContent>("src", "body"),
      nullptr,
      MakeContent<MultimodalContent>(),
      MakeContent<ToolFailureContent>("failed"),
  });
  EXPECT_EQ(
      m.MarshalJSON(),
      R"([{"type":"text","text":"t"},{"type":"image_url","text":"u1"},)"
      R"({"type":"image_url","image_url":{"url":"u2"}},{"type":"image_url","text":"u3","key":"k3"},)"
      R"({"type":"text","text":"\u003cdocument\u003e\n\t\u003csource\u003esrc\u003c/source\u003e\n\t)"
      R"(\u003cdocument_content\u003e\nbody\n\t\u003c/document_content\u003e\n\u003c/document\u003e"}])");
}

TEST(LLMMultimodal, TextNumbersDocumentsBeforeTheText) {
  MultimodalContent m({
      MakeContent<TextContent>("Q"),
      MakeContent<DocumentContent>("a.txt", "A"),
      MakeContent<ImageContent>("u"),
      MakeContent<DocumentContent>("b.txt", "B"),
      MakeContent<ToolFailureContent>("failed"),
  });
  EXPECT_EQ(
      m.Text(),
      "<documents>\n"
      "<document "
      "index=\"1\">\n\t<source>a.txt</source>\n\t<document_content>\nA\n\t</document_content>\n</document>\n"
      "<document "
      "index=\"2\">\n\t<source>b.txt</source>\n\t<document_content>\nB\n\t</document_content>\n</document>\n"
      "\n</documents>\nQ");
  EXPECT_EQ(
      MultimodalContent({MakeContent<TextContent>("a"), MakeContent<TextContent>("b")}).Text(),
      "ab");
}

TEST(LLMMessage, AddingContent) {
  Message m = UserMessage("a");
  m.AddText("b");
  auto mm = ContentAs<MultimodalContent>(m.Content);
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->Parts.size(), 2u);
  EXPECT_EQ(m.Text(), "ab");

  Message empty;
  EXPECT_TRUE(empty.IsPlainTextMessage());
  EXPECT_FALSE(empty.IsMultimodalMessage());
  empty.AddText("only text");
  EXPECT_TRUE(empty.IsMultimodalMessage());
  EXPECT_TRUE(empty.IsPlainTextMessage());
  empty.AddImage("image/png", "abcd");
  EXPECT_FALSE(empty.IsPlainTextMessage());
  auto parts = ContentAs<MultimodalContent>(empty.Content)->Parts;
  EXPECT_EQ(parts.back()->Text(), "data:image/png;base64,YWJjZA==");

  Message image;
  image.Content = MakeContent<ImageContent>("u");
  auto before = image.Content;
  image.AddImageURL("v").AddText("dropped");
  EXPECT_EQ(image.Content, before);

  Message failed;
  failed.Content = MakeContent<ToolFailureContent>("exit 2");
  before = failed.Content;
  failed.AddText("dropped");
  EXPECT_EQ(failed.Content, before);
  EXPECT_EQ(failed.Text(), "exit 2");
  EXPECT_EQ(std::get<ToolFailureContent>(*failed.Content).ToolError().Text(), "exit 2");
  EXPECT_EQ(ToolFailureContent("partial", "exit 2").ToolError().Text(), "exit 2");
}

TEST(LLMMessage, AddImageFileAcceptsFourExtensionsCaseSensitively) {
  testsupport::TempDir dir;
  auto write = [&](const std::string& name) {
    const std::string path = dir.Join(name);
    EXPECT_OK(base::fs::WriteFile(path, "img"));
    return path;
  };
  Message m;
  m.AddImageFile(write("a.PNG"));
  EXPECT_EQ(m.Content, nullptr);
  ASSERT_OK(base::fs::MkdirAll(dir.Join("d.png"), 0700));
  m.AddImageFile(dir.Join("d.png") + "/noext");
  EXPECT_EQ(m.Content, nullptr);
  m.AddImageFile(dir.Join("missing.gif"));
  EXPECT_EQ(m.Content, nullptr);
  m.AddImageFile(write("a.jpg"));
  EXPECT_EQ(m.Text(), "");
  auto parts = ContentAs<MultimodalContent>(m.Content)->Parts;
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->Text(), "data:image/jpg;base64,aW1n");
}

TEST(LLMTool, FunctionToolJSONKeepsPropertyOrder) {
  FunctionTool t;
  t.Function.Name = "search";
  t.Function.Description = "find";
  EXPECT_EQ(t.String(), R"({"type":"function","function":{"name":"search","description":"find",)"
                        R"("parameters":{"type":"object","properties":null,"required":null}}})");

  auto props = std::make_shared<PropertyMap>();
  props->Set("z", ObjectProperty{.Type = "string", .Description = "last letter", .Enum = {"a", "b"}});
  props->Set("a", ObjectProperty{.Type = "array", .Description = "", .Required = true});
  t.Function.Parameters.Properties = props;
  t.Function.Parameters.Required = std::vector<std::string>{"z"};
  t.CacheEnabled = true;
  EXPECT_EQ(
      t.String(),
      R"({"type":"function","function":{"name":"search","description":"find","parameters":{"type":"object",)"
      R"("properties":{"z":{"type":"string","description":"last letter","enum":["a","b"]},)"
      R"("a":{"type":"array","description":""}},"required":["z"]}},"cache_enable":true})");

  PropertyMap back;
  ASSERT_OK(back.UnmarshalJSON(
      R"({"q":{"type":"object","properties":{"y":1,"x":2},"required":["x"]},"b":{"type":"string","enum":["1"]}})"));
  EXPECT_EQ(back.Keys(), (std::vector<std::string>{"q", "b"}));
  auto [q, found] = back.Get("q");
  ASSERT_TRUE(found);
  ASSERT_TRUE(q.Properties->is_object());
  EXPECT_EQ(base::json::Marshal(*q.Properties), R"({"y":1,"x":2})");
  EXPECT_EQ(q.RequiredProps, (std::vector<std::string>{"x"}));
  EXPECT_EQ(back.Get("b").first.Enum, (std::vector<std::string>{"1"}));
}

// Each session declares its tools anew, run after run: the lists of one configuration are encoded
// once and share the text; a list that differs in a declaration or in its order has its own.
TEST(LLMTool, ListsOfTheSameDeclarationsShareOneEncoding) {
  auto declared = [](std::string_view description) {
    std::vector<FunctionTool> tools{testing::declaredTool(), testing::declaredTool()};  // decoded: no text shared
    tools[1].Function.Name = "other";
    tools[1].Function.Description = std::string(description);
    return tools;
  };
  auto joined = [](const std::vector<FunctionTool>& tools) {
    std::string out;
    for (const auto& t : tools) out += (out.empty() ? "" : ",") + base::record::Marshal(t).value();
    return out;
  };
  const auto one = EncodedTools(declared("Other")), same = EncodedTools(declared("Other"));
  ASSERT_OK(one);
  ASSERT_OK(same);
  EXPECT_EQ(one->get(), same->get());
  EXPECT_EQ(**one, joined(declared("Other")));

  auto reordered = declared("Other");
  std::swap(reordered[0], reordered[1]);
  for (const auto& other : {declared("Other!"), reordered}) {
    const auto got = EncodedTools(other);
    ASSERT_OK(got);
    EXPECT_NE(got->get(), one->get());
    EXPECT_EQ(**got, joined(other));
  }
  EXPECT_EQ(EncodedTools(declared("Other")).value().get(), one->get()) << "the first list keeps its text";
}

// A tool's text is kept from its last encoding; any member that changed is written anew, and tools
// that share a name keep their own texts.
TEST(LLMTool, AToolIsWrittenFromWhatItHoldsNowWhateverWasWrittenBefore) {
  const FunctionTool base = testing::declaredTool();
  const std::string baseText(testing::kSentTool);
  auto property = [](FunctionTool& t, const std::string& name, auto change) {
    // A copy of a tool shares its property map: the case takes a map of its own first.
    t.Function.Parameters.Properties = std::make_shared<PropertyMap>(*t.Function.Parameters.Properties);
    auto [p, found] = t.Function.Parameters.Properties->Get(name);
    ASSERT_TRUE(found) << name;
    change(p);
    t.Function.Parameters.Properties->Set(name, std::move(p));
  };
  const struct {
    std::string_view name;
    std::function<void(FunctionTool&)> change;
  } cases[] = {
      {"type", [](FunctionTool& t) { t.Type = "other"; }},
      {"cache", [](FunctionTool& t) { t.CacheEnabled = true; }},
      {"description", [](FunctionTool& t) { t.Function.Description = t.Function.Description.str() + "!"; }},
      {"parameters type", [](FunctionTool& t) { t.Function.Parameters.Type = "array"; }},
      {"required", [](FunctionTool& t) { t.Function.Parameters.Required = std::vector<std::string>{"mid"}; }},
      {"required absent", [](FunctionTool& t) { t.Function.Parameters.Required.reset(); }},
      {"no properties", [](FunctionTool& t) { t.Function.Parameters.Properties = nullptr; }},
      {"property added",
       [](FunctionTool& t) {
         t.Function.Parameters.Properties = std::make_shared<PropertyMap>(*t.Function.Parameters.Properties);
         t.Function.Parameters.Properties->Set("new", ObjectProperty{.Type = "string"});
       }},
      {"property order",
       [](FunctionTool& t) {
         auto reordered = std::make_shared<PropertyMap>();
         auto& from = *t.Function.Parameters.Properties;
         for (auto it = from.Keys().rbegin(); it != from.Keys().rend(); ++it) reordered->Set(*it, from.Get(*it).first);
         t.Function.Parameters.Properties = reordered;
       }},
      {"property description",
       [&](FunctionTool& t) { property(t, "zeta", [](ObjectProperty& p) { p.Description = "Z"; }); }},
      {"property enum", [&](FunctionTool& t) { property(t, "zeta", [](ObjectProperty& p) { p.Enum = {"a", "b"}; }); }},
      {"property required",
       [&](FunctionTool& t) { property(t, "zeta", [](ObjectProperty& p) { p.RequiredProps = {"x"}; }); }},
      {"nested number",
       [&](FunctionTool& t) {
         property(t, "alpha", [](ObjectProperty& p) { (*p.Items)["properties"]["a"]["default"] = 1.25; });
       }},
      {"nested integer becomes unsigned",
       [&](FunctionTool& t) {
         property(t, "alpha", [](ObjectProperty& p) { (*p.Items)["properties"]["z"]["minimum"] = uint64_t{1}; });
       }},
      {"negative zero",
       [&](FunctionTool& t) {
         property(t, "mid", [](ObjectProperty& p) { (*p.Properties)["x"]["examples"][2] = 0.0; });
       }},
      {"nested member order",
       [&](FunctionTool& t) {
         property(t, "mid", [](ObjectProperty& p) {
           auto y = (*p.Properties)["y"];
           p.Properties->erase("y");
           (*p.Properties)["y"] = y;
         });
       }},
      {"nested text", [&](FunctionTool& t) {
         property(t, "mid", [](ObjectProperty& p) { (*p.Properties)["y"]["description"] = "tab\there <!"; });
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(base.String(), baseText);
    FunctionTool changed = base;
    c.change(changed);
    auto want = base::record::Marshal(changed);
    ASSERT_OK(want);
    ASSERT_NE(*want, baseText);
    EXPECT_EQ(changed.String(), *want);
    EXPECT_EQ(changed.String(), *want) << "written again from what was kept";
    EXPECT_EQ(base.String(), baseText) << "the first tool keeps its own text";
  }

  // A tool whose property map is changed in place after it was written is written as it is now.
  FunctionTool held = base;
  held.Function.Parameters.Properties = std::make_shared<PropertyMap>(*base.Function.Parameters.Properties);
  ASSERT_EQ(held.String(), baseText);
  auto [zeta, found] = held.Function.Parameters.Properties->Get("zeta");
  ASSERT_TRUE(found);
  zeta.Enum.push_back("c");
  held.Function.Parameters.Properties->Set("zeta", zeta);
  EXPECT_NE(held.String().find(R"("enum":["b","a","c"])"), std::string::npos) << held.String();
}

TEST(LLMTool, ManyToolsOfOneNameWrittenFromManyThreadsKeepTheirTexts) {
  std::vector<FunctionTool> tools;
  std::vector<std::string> want;
  for (int i = 0; i < 9; ++i) {  // more declarations of one name than are kept of it
    FunctionTool t = testing::declaredTool();
    t.Function.Description = "variant " + std::to_string(i);
    auto text = base::record::Marshal(t);
    ASSERT_OK(text);
    tools.push_back(std::move(t));
    want.push_back(std::move(*text));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 50; ++round) {
        const size_t i = static_cast<size_t>(round * 7 + w) % tools.size();
        std::string out;
        if (tools[i].AppendJSON(out) || out != want[i]) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LLMUsage, JSONForm) {
  Usage u{.CompletionTokens = 1, .PromptTokens = 2, .TotalTokens = 3};
  std::string out;
  u.AppendJSON(out);
  EXPECT_EQ(out, R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"cache_tokens":null})");
  u.ReasoningTokens = 4;
  u.Credits = 0.5;
  u.TaskID = "t";
  u.CacheTokens = CacheTokens{5, 6};
  out.clear();
  u.AppendJSON(out);
  EXPECT_EQ(out,
            R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"reasoning_tokens":4,"credits":0.5,)"
            R"("task_id":"t","cache_tokens":{"create_cache_tokens":5,"cached_tokens":6}})");
}

TEST(LLMParameters, ResourceTypeOnlyWhenText) {
  Parameters p;
  EXPECT_EQ(p.GetResourceType(), "");
  p.ExtendedArguments["resource_type"] = int64_t{3};
  EXPECT_EQ(p.GetResourceType(), "");
  p.ExtendedArguments["resource_type"] = "doc";
  EXPECT_EQ(p.GetResourceType(), "doc");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm
