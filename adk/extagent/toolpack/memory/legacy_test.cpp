#include "adk/extagent/toolpack/memory/legacy.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/memory_texts.h"
#include "adk/extagent/toolpack/memory/memory_testing.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::memory {
namespace {

using KindMap = prompt::Value::Map;

// versionedStore keeps documents with versions as the contract says; ConflictWrites makes the
// next writes fail with a conflict (each bumping the stored version, as another writer would).
class versionedStore final : public common::MemoryStore {
 public:
  base::Result<std::map<std::string, common::MemoryEntry>> GetMemories(
      const base::Context&, const std::vector<std::string>&) override {
    return docs;
  }
  base::Result<common::MemoryEntry> GetMemory(const base::Context&, const std::string& kind) override {
    gets++;
    auto it = docs.find(kind);
    if (it == docs.end()) return std::unexpected(common::ErrMemoryNotFound);
    return it->second;
  }
  base::Error SetMemory(const base::Context&, const std::string& kind, const std::string& content,
                        int64_t expected) override {
    writes.push_back(kind + "@" + std::to_string(expected));
    auto& doc = docs[kind];
    if (conflictWrites > 0) {
      --conflictWrites;
      doc.Version++;
      doc.Content = "other " + doc.Content;
      return common::ErrMemoryVersionConflict;
    }
    if (doc.Version != expected) return common::ErrMemoryVersionConflict;
    doc = {.Kind = kind, .Content = content, .Version = expected + 1};
    return {};
  }
  std::map<std::string, common::MemoryEntry> docs;
  std::vector<std::string> writes;
  int gets = 0;
  int conflictWrites = 0;
};

class fixedIDs final : public MemoryContext {
 public:
  std::string ID() override { return "m" + std::to_string(++n); }
  int n = 0;
};

class LegacyMemoryToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.Memory = common::NewMemoryState();
    state.CurrentParentID = "p";
    for (legacyMemoryTool* t : {static_cast<legacyMemoryTool*>(&get), static_cast<legacyMemoryTool*>(&write),
                                static_cast<legacyMemoryTool*>(&edit)}) {
      t->CtxMgr = ids;
      t->Store = store;
      t->State = &state;
    }
  }
  std::string call(agents::Tool& t, std::string_view args) {
    auto out = t.Call(ch, agents::ToolArguments::Decode(args).value());
    EXPECT_FALSE(out.Err);
    return out.Content ? out.Content->Text() : "";
  }
  std::string lastEnd() {
    auto lines = ch.Take();
    return lines.empty() ? "" : lines.back();
  }

  std::shared_ptr<versionedStore> store = std::make_shared<versionedStore>();
  std::shared_ptr<fixedIDs> ids = std::make_shared<fixedIDs>();
  common::SharedState state;
  GetMemoryTool get;
  WriteMemoryTool write;
  EditMemoryTool edit;
  testing::EventChannel ch;
};

TEST_F(LegacyMemoryToolsTest, KindIsNormalisedAndChecked) {
  store->docs["user"] = {.Kind = "user", .Content = "likes tea", .Version = 3};
  EXPECT_EQ(call(get, R"({"kind":" USER ","brief":"b"})"), "likes tea");
  auto lines = ch.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(S c_get_memory m1 p {"kind":" USER ","brief":"b"})");
  EXPECT_EQ(lines[1], R"(E c_get_memory m1 p {"kind":"user","content":"likes tea"})");
  EXPECT_EQ(state.Memory->Version("user"), 3);

  EXPECT_EQ(call(get, R"({"kind":"project","brief":"b"})"), R"(无效的 kind "project"，合法值: user)");
  EXPECT_EQ(lastEnd(), R"(E c_get_memory m2 p {"err":"记忆内容暂时无法获取","kind":"project"})");
  EXPECT_EQ(call(write, R"({"kind":"user","brief":"b"})"), "缺少必需参数 content");
  EXPECT_EQ(lastEnd(), R"(E c_write_memory m3 p {"err":"保存记忆时遇到了一点问题","kind":"user"})");
  EXPECT_EQ(call(edit, R"({"kind":7})").substr(0, std::string("参数解析失败: ").size()), "参数解析失败: ");
  EXPECT_EQ(lastEnd(), R"(E c_edit_memory m4 p {"err":"编辑记忆时遇到了一点问题","kind":""})");
}

TEST_F(LegacyMemoryToolsTest, WriteNeedsAReadAndKeepsToTheByteLimit) {
  EXPECT_EQ(call(write, R"({"kind":"user","content":"x","brief":"b"})"),
            prompt::memoryTmpl("write_memory_version_not_loaded", KindMap{{"kind", "user"}}));
  EXPECT_TRUE(store->writes.empty());
  // A read of a missing document lets a write create it at version 0.
  EXPECT_EQ(call(get, R"({"kind":"user","brief":"b"})"),
            prompt::memoryTmpl("get_memory_not_found", KindMap{{"kind", "user"}}));
  const std::string full(MemoryDocumentLimit, 'a');
  EXPECT_EQ(call(write, R"({"kind":"user","content":")" + full + R"(","brief":"b"})"),
            prompt::WriteMemorySuccessResp("user", MemoryDocumentLimit));
  EXPECT_EQ(store->writes, std::vector<std::string>{"user@0"});
  EXPECT_EQ(state.Memory->Version("user"), 1);
  ch.Take();
  EXPECT_EQ(call(write, R"({"kind":"user","content":")" + full + R"(b","brief":"b"})"),
            prompt::WriteMemoryContentTooLargeResp(MemoryDocumentLimit + 1));
  EXPECT_EQ(lastEnd(), R"(E c_write_memory m4 p {"err":"记忆空间不足，正在想办法…","kind":"user"})");
  // Characters are three bytes here: 5000 fit, 6000 do not.
  std::string cjk;
  for (int i = 0; i < 6000; ++i) cjk += "记";
  EXPECT_EQ(call(write, R"({"kind":"user","content":")" + cjk + R"(","brief":"b"})"),
            prompt::WriteMemoryContentTooLargeResp(18000));
  // An empty content is a content.
  EXPECT_EQ(call(write, R"({"kind":"user","content":"","brief":"b"})"),
            prompt::WriteMemorySuccessResp("user", 0));
  EXPECT_EQ(store->docs["user"].Content, "");
}

TEST_F(LegacyMemoryToolsTest, WriteConflictForgetsTheVersion) {
  state.Memory->Remember("user", 4);
  store->docs["user"] = {.Kind = "user", .Content = "c", .Version = 5};
  EXPECT_EQ(call(write, R"({"kind":"user","content":"x","brief":"b"})"),
            prompt::memoryTmpl("write_memory_conflict", KindMap{{"kind", "user"}}));
  EXPECT_EQ(lastEnd(), R"(E c_write_memory m1 p {"err":"记忆正在同步，请稍候","kind":"user"})");
  EXPECT_EQ(state.Memory->Version("user"), std::nullopt);
}

TEST_F(LegacyMemoryToolsTest, EditRetriesOnceOnFreshContent) {
  store->docs["user"] = {.Kind = "user", .Content = "likes tea", .Version = 1};
  store->conflictWrites = 1;
  EXPECT_EQ(call(edit, R"({"kind":"user","old_string":"tea","new_string":"coffee","brief":"b"})"),
            prompt::EditMemorySuccessResp("user", int64_t(std::string("other likes coffee").size())));
  EXPECT_EQ(store->docs["user"].Content, "other likes coffee");
  EXPECT_EQ(store->writes, (std::vector<std::string>{"user@1", "user@2"}));
  EXPECT_EQ(state.Memory->Version("user"), 3);

  store->conflictWrites = 2;
  EXPECT_EQ(call(edit, R"({"kind":"user","old_string":"coffee","new_string":"water","brief":"b"})"),
            prompt::memoryTmpl("edit_memory_conflict", KindMap{{"kind", "user"}}));
  EXPECT_EQ(lastEnd(), R"(E c_edit_memory m2 p {"err":"记忆正在同步，请稍候","kind":"user"})");
  EXPECT_EQ(state.Memory->Version("user"), std::nullopt);
}

TEST_F(LegacyMemoryToolsTest, EditChecksThePassageBeforeWriting) {
  store->docs["user"] = {.Kind = "user", .Content = "a b a", .Version = 1};
  struct tc {
    std::string name, oldText, newText, model, user;
  };
  const std::vector<tc> cases = {
      {"twice", "a", "c", prompt::memoryTmpl("edit_memory_multiple_matches", KindMap{{"kind", "user"}}),
       "编辑记忆时遇到了一点问题"},
      {"missing", "z", "c", prompt::memoryTmpl("edit_memory_old_not_found", KindMap{{"kind", "user"}}),
       "编辑记忆时遇到了一点问题"},
      {"too large", "b", std::string(MemoryDocumentLimit, 'x'),
       prompt::EditMemoryContentTooLargeResp(MemoryDocumentLimit + 4, "a b a"), "记忆空间不足，正在想办法…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(edit, R"({"kind":"user","old_string":")" + c.oldText + R"(","new_string":")" + c.newText +
                             R"("})"),
              c.model);
    EXPECT_NE(lastEnd().find(R"("err":")" + c.user + "\""), std::string::npos);
  }
  EXPECT_TRUE(store->writes.empty());
  // An empty replacement deletes the passage.
  EXPECT_EQ(call(edit, R"({"kind":"user","old_string":" b","new_string":""})"),
            prompt::EditMemorySuccessResp("user", 3));
  EXPECT_EQ(store->docs["user"].Content, "a a");
}

TEST_F(LegacyMemoryToolsTest, WithoutAHostContextNoComponentIsShown) {
  get.CtxMgr = nullptr;
  store->docs["user"] = {.Kind = "user", .Content = "c", .Version = 1};
  EXPECT_EQ(call(get, R"({"kind":"user"})"), "c");
  EXPECT_TRUE(ch.Take().empty());
}

}  // namespace
}  // namespace adk::extagent::toolpack::memory
