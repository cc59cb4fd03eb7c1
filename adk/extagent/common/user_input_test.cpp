#include "adk/extagent/common/user_input.h"

#include <gtest/gtest.h>

#include <functional>

#include "testsupport/ok.h"

namespace adk::extagent::common {
namespace {

// A turn with every member, written as the client writes it: keys in declared order, optional
// numbers present with 0, an empty list that is present.
constexpr std::string_view kFullUserInput =
    R"({"memory_import_sources":{"cloud":true,"desktop":false},"compact":true,)"
    R"("canvas_image_edit":{"operation":"inpaint","image":{"ref":"img-1","width":640,"height":480},)"
    R"("instruction_blocks":"make it blue","mask_strokes":[{"points":[[1,2],[3,4]],"width":12},{"points":null,"width":0}],"aspect_ratio":"16:9"},)"
    R"("pptx_template":{"source":"official","theme_id":"t9","theme_name":"Blue \u0026 Gold","thumb_url":"https://cdn.example/t9.png"},)"
    R"("doc_context":{"url":"https://docs.example/a","path":"/w/a.md","name":"a.md","mime_type":"text/markdown",)"
    R"("selections":[{"selector":"#p1","tag_name":"p","text":"hello"},{}]},)"
    R"("velo_docs_context":{"references":[{"file_id":"f1","link_id":"l1","doc_type":"slides","active_sheet":"S1","slide_index":0,"slide_id":7}]},)"
    R"("velo_docs_selection":{"selection":[{"file_id":"f1","link_id":"l1","index":2,"doc_type":"sheet","file_name":"b.xlsx",)"
    R"("file_path":"/w/b.xlsx","selected_text":"x","sheet":"S1","range":"A1:B2","begin":0,"end":5,"block_ids":["b1","b2"],)"
    R"("slide_index":1,"slide_id":2,"shape_ids":[3,4],"text_begin":0,"text_end":9,"sheet_index":0,"view_id":"v1",)"
    R"("record_ids":["r1"],"field_ids":["fd1"],"selection_type":"cells","row_from":0,"row_to":1,"col_from":0,"col_to":1}]},)"
    R"("webpage_edit_selections":[{"filePath":"/w/index.html","selector":"div.hero","tagName":"div","selectedText":"Welcome"}],)"
    R"("with_echo_refs":[{"type":"skill","id":"s-1"},{"type":"expert","id":"e-2"}],)"
    R"("text":"please \u003cfix\u003e this",)"
    R"("refs":[],)"
    R"("file_ids":["cf-1"],)"
    R"("client_ingress":"im","expect_model":"pro","reasoning_effort":"high",)"
    R"("custom_model":{"provider":"acme","endpoint":"https://llm.example/v1","model_name":"m1","api_key":"k","support_multimodal":true,)"
    R"("reasoning":true,"reasoning_effort":"low","reasoning_content_mode":"keep_all","api_format":"openai","always_send_reasoning_content":true},)"
    R"("channel_name":"team",)"
    R"("channel_messages":[{"sender_id":"u1","name":"Ann","content":"hi","time":"10:00"},)"
    R"({"sender_id":"u2","name":"Bo","content":"do it","time":"10:01","refs":["r"],"refs_file_ids":["rf"],)"
    R"("quote":{"sender_id":"u1","name":"Ann","content":"hi","time":"10:00"}}],)"
    R"("ask_question":{"skipped":false,"header":"Pick","questions":[{"question":"Q1","selected":["a"],"multiSelect":true},)"
    R"({"question":"Q2","selected":null,"multiSelect":false}]},)"
    R"("mode_transition":{"agreed":true},)"
    R"("plan_review":{"action":"build","plan_path":"plans/p.md"},)"
    R"("current_mode":"plan",)"
    R"("connector_changes":{"open":[{"id":"c1","name":"Mail","type":"official","kind":"local","description":"mail"}],)"
    R"("close":[{"id":"c2","name":"Cal","type":"custom","description":""}]},)"
    R"("permission_mode":"full_access",)"
    R"("bash_approval":{"skipped":false,"auth_id":"a1","granted":true,"scope":"turn"}})";

TEST(UserInput, EmptyInputWritesTextAndNullRefs) {
  EXPECT_EQ(UserInput{}.MarshalJSON(), R"({"text":"","refs":null})");
}

TEST(UserInput, FullInputRoundTripsByteExact) {
  UserInput in;
  ASSERT_OK(in.DecodeJSON(kFullUserInput));
  EXPECT_EQ(in.MarshalJSON(), kFullUserInput);

  // The members under keys that differ from their names, and the absent/present distinctions.
  ASSERT_EQ(in.ZuvaDuruRefs.size(), 2u);
  EXPECT_EQ(in.ZuvaDuruRefs[1].Type, "expert");
  EXPECT_EQ(in.ZuvaDuruRefs[1].ID, "e-2");
  ASSERT_EQ(in.WebpageEditSelections.size(), 1u);
  EXPECT_EQ(in.WebpageEditSelections[0].FilePath, "/w/index.html");
  EXPECT_EQ(in.WebpageEditSelections[0].TagName, "div");
  EXPECT_EQ(in.WebpageEditSelections[0].SelectedText, "Welcome");
  EXPECT_EQ(in.RefsFileID, (std::vector<std::string>{"cf-1"}));
  EXPECT_TRUE(in.Refs.empty());
  EXPECT_TRUE(in.Refs.Present);
  EXPECT_EQ(in.Text, "please <fix> this");
  EXPECT_EQ(in.VeloDocsContext->References[0].SlideIndex, 0) << "a given 0 is present";
  EXPECT_EQ(in.VeloDocsSelection->Selection[0].Begin, 0);
  ASSERT_NE(in.ChannelMessages[1].Quote, nullptr);
  EXPECT_EQ(in.ChannelMessages[1].Quote->Content, "hi");
  EXPECT_EQ(in.CustomModel->APIFormat, "openai");
  EXPECT_EQ(in.CanvasImageEdit->MaskStrokes[0].Points[1][0], 3);
}

TEST(UserInput, DecodeIgnoresUnknownMembersAndRefusesWrongTypes) {
  UserInput in;
  ASSERT_OK(
      in.DecodeJSON(R"({"text":"hi","refs":null,"files":"[]","future_member":{"a":1},"current_mode":null})"));
  EXPECT_EQ(in.MarshalJSON(), R"({"text":"hi","refs":null})");

  struct Case {
    std::string name, raw;
  };
  const Case refused[] = {
      {"text as number", R"({"text":5})"},
      {"refs as text", R"({"text":"x","refs":"a"})"},
      {"flag as text", R"({"compact":"true"})"},
      {"fractional width", R"({"canvas_image_edit":{"image":{"width":1.5}}})"},
      {"record as list", R"({"plan_review":[]})"},
      {"custom model flag as text", R"({"custom_model":{"reasoning":"yes"}})"},
      {"not an object", R"(["text"])"},
      {"not JSON", R"({"text":)"},
  };
  for (const auto& c : refused) {
    UserInput kept;
    kept.Text = "before";
    EXPECT_TRUE(kept.DecodeJSON(c.raw)) << c.name;
    EXPECT_EQ(kept.Text, "before") << c.name << ": a failed decode changes nothing";
  }
}

TEST(UserInput, MemoryImportSourcesOfTheSessionsFirstTurnThatNamesThem) {
  UserInput desktopOnly;
  desktopOnly.MemoryImportSources = MemoryImportSources{.Cloud = false, .Desktop = true};
  const std::string cloud = R"({"text":"a","memory_import_sources":{"cloud":true,"desktop":false}})";
  const std::string both = R"({"memory_import_sources":{"cloud":true,"desktop":true}})";
  struct Case {
    std::string name;
    std::vector<std::string> history;
    UserInput input;
    MemoryImportSources want;
  };
  const Case cases[] = {
      {"the oldest naming turn decides", {"{}", cloud, both}, desktopOnly, {.Cloud = true, .Desktop = false}},
      {"turns that name nothing are passed over",
       {"not json", R"({"memory_import_sources":null})", R"({"memory_import_sources":7})", "[]"},
       desktopOnly,
       {.Cloud = false, .Desktop = true}},
      {"no history: the current turn", {}, desktopOnly, {.Cloud = false, .Desktop = true}},
      {"nothing named anywhere", {"{}"}, UserInput{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveMemoryImportSources(c.history, c.input), c.want) << c.name;
}

TEST(UserInput, NormalizedCurrentMode) {
  const std::pair<std::string, std::string> cases[] = {
      {"plan", "plan"}, {"Plan", "agent"}, {"", "agent"}, {"agent", "agent"}, {" plan", "agent"}};
  for (const auto& [mode, want] : cases) {
    UserInput in;
    in.CurrentMode = mode;
    EXPECT_EQ(in.NormalizedCurrentMode(), want) << "mode " << mode;
  }
}

TEST(UserInput, BashApprovalInputKeepsOnlyTheApprovalsView) {
  UserInput in;
  ASSERT_OK(in.DecodeJSON(
      R"({"text":"t","refs":["r"],"file_ids":["f"],"doc_context":{"path":"p"},"webpage_edit_selections":[{"filePath":"w"}],)"
      R"("current_mode":"plan","expect_model":"m","channel_name":"c","bash_approval":{"skipped":false,"granted":true}})"));
  const UserInput v = in.BashApprovalInput();
  EXPECT_EQ(v.MarshalJSON(),
            R"({"doc_context":{"path":"p"},"webpage_edit_selections":[{"filePath":"w","selector":"","tagName":"",)"
            R"("selectedText":""}],"text":"t","refs":null,"bash_approval":{"skipped":false,"granted":true}})");
}

TEST(UserInput, RuntimeGroupChatMessagesConvertAQuoteOneLevelDeep) {
  EXPECT_TRUE(UserInput{}.RuntimeGroupChatMessages().empty());
  UserInput in;
  ASSERT_OK(in.DecodeJSON(R"({"text":"","channel_messages":[{"sender_id":"u1","name":"A","content":"first","time":"t1"},)"
                          R"({"sender_id":"u2","name":"B","content":"second","time":"t2","refs":["r"],"refs_file_ids":["f"],)"
                          R"("quote":{"sender_id":"u1","name":"A","content":"first","time":"t1","refs":["qr"],)"
                          R"("quote":{"sender_id":"u0","content":"older"}}}]})"));
  const auto got = in.RuntimeGroupChatMessages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Content, "first");
  EXPECT_FALSE(got[0].Quote);
  EXPECT_EQ(got[1].Refs, std::vector<std::string>{"r"});
  EXPECT_EQ(got[1].RefsFileIDs, std::vector<std::string>{"f"});
  ASSERT_TRUE(got[1].Quote);
  EXPECT_EQ(got[1].Quote->Content, "first");
  EXPECT_EQ(got[1].Quote->Refs, std::vector<std::string>{"qr"});
  EXPECT_FALSE(got[1].Quote->Quote);           // the quote's own quote is not carried
  EXPECT_TRUE(in.ChannelMessages[1].Quote->Quote);  // the input keeps its own
}

TEST(CanvasImageEdit, Complete) {
  const CanvasImageEdit ok{.Operation = "inpaint", .Image = {.Ref = "r", .Width = 2, .Height = 3}};
  EXPECT_TRUE(ok.Complete());
  struct Case {
    std::string name;
    std::function<void(CanvasImageEdit&)> edit;
  };
  const Case incomplete[] = {
      {"blank operation", [](auto& e) { e.Operation = " \t"; }},
      {"blank ref", [](auto& e) { e.Image.Ref = " "; }},
      {"zero width", [](auto& e) { e.Image.Width = 0; }},
      {"zero height", [](auto& e) { e.Image.Height = 0; }},
      {"negative height", [](auto& e) { e.Image.Height = -1; }},
  };
  for (const auto& c : incomplete) {
    CanvasImageEdit e = ok;
    c.edit(e);
    EXPECT_FALSE(e.Complete()) << c.name;
  }
  EXPECT_FALSE(Complete(nullptr));
}

}  // namespace
}  // namespace adk::extagent::common
