#include "quillo/core/connectors/result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/strings.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors {
namespace {

using ::testing::MatchesRegex;

CallToolResult textItems(std::vector<std::string> texts, bool isError = false) {
  CallToolResult r{.IsError = isError};
  for (auto& t : texts) r.Content.push_back(ContentItem{.Type = "text", .Text = std::move(t)});
  return r;
}

class ResultTest : public ::testing::Test {
 protected:
  std::string process(const CallToolResult& r, const std::string& action = "call") {
    auto got = ProcessResult(dir.path(), &r, action);
    return got ? *got : "error: " + got.error().Text();
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& f : base::fs::ReadDir(dir.path()).value_or(std::vector<base::fs::FileInfo>{}))
      out.push_back(f.name);
    return out;
  }
  testsupport::TempDir dir{"connector-results-"};
};

TEST_F(ResultTest, AnErrorResultIsItsFirstTextWholeAndWritesNothing) {
  CallToolResult imageThenText{.Content = {{.Type = "image", .MIMEType = "image/png", .Blob = "iVBORw0KGgo="},
                                           {.Type = "text", .Text = ""},
                                           {.Type = "text", .Text = std::string(30000, 'e')}},
                               .IsError = true};
  EXPECT_EQ(process(imageThenText), std::string(30000, 'e')) << "not cut, not saved";
  EXPECT_EQ(process(textItems({""}, true)), "connector returned error");
  EXPECT_EQ(process(CallToolResult{.IsError = true}, "list"), "connector returned error");
  EXPECT_TRUE(files().empty());
  auto none = ProcessResult(dir.path(), nullptr, "call");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "result is nil");
}

TEST_F(ResultTest, ContentJoinsTextsAndNamesSavedItemsByTheirFileURI) {
  EXPECT_EQ(process(textItems({"a", "", "b"})), "a\n\n\n\nb");
  const std::string got = process({.Content = {{.Type = "text", .Text = "看图"},
                                               {.Type = "image", .MIMEType = "image/heic", .Blob = "aGk="}}});
  EXPECT_THAT(got,
              MatchesRegex("看图\n\n\\[image 内容已保存至 file://" + dir.path() + "/[0-9a-f]{8}\\.png\\]"));
  ASSERT_EQ(files().size(), 1u);
  const std::string path = dir.Join(files()[0]);
  EXPECT_EQ(base::fs::ReadFile(path).value_or(""), "hi");
  EXPECT_EQ(base::fs::Stat(path)->mode & 0777, 0600u);
  EXPECT_EQ(base::fs::Stat(dir.path())->mode & 0777, 0700u);
}

TEST_F(ResultTest, SavedItemsTakeTheirSuffixAndDataByKind) {
  struct Case {
    ContentItem item;
    std::string suffix, data;
  } cases[] = {
      {{.Type = "image", .MIMEType = "image/jpeg", .Blob = "aGk="}, ".jpg", "hi"},
      {{.Type = "image", .MIMEType = "image/png; charset=x", .Blob = "aGk="}, ".png", "hi"},
      {{.Type = "audio", .MIMEType = "audio/flac", .Blob = "aGk="}, ".bin", "hi"},
      {{.Type = "audio", .MIMEType = "audio/wave", .Blob = "aGk"}, ".wav", "hi"},
      {{.Type = "resource", .Text = "{}", .MIMEType = "application/json"}, ".json", "{}"},
      {{.Type = "resource", .Text = "x", .MIMEType = "application/json", .Blob = "-_8"}, ".json", "\xfb\xff"},
      {{.Type = "resource", .Text = "notes", .MIMEType = "text/markdown"}, ".txt", "notes"},
      {{.Type = "resource", .MIMEType = "application/zip", .Blob = "aGk="}, ".bin", "hi"},
      {{.Type = "video", .Text = "frame", .MIMEType = "image/png"}, ".txt", "frame"},
  };
  for (const auto& c : cases) {
    auto path = internal::SaveItemToFile(dir.path(), c.item);
    ASSERT_OK(path);
    EXPECT_EQ(base::fs::Ext(*path), c.suffix) << c.item.MIMEType;
    EXPECT_EQ(base::fs::ReadFile(*path).value_or("?"), c.data) << c.item.MIMEType;
  }
}

TEST_F(ResultTest, ItemsThatCannotBeSavedFailTheWholeFormatting) {
  struct Case {
    ContentItem item;
    std::string err;
  } cases[] = {
      {{.Type = "image", .MIMEType = "image/png"},
       "save image content: image content is empty (no data to save)"},
      {{.Type = "image", .Blob = "!!"},
       "save image content: decode base64 image: failed to decode base64 blob with any known encoding"},
      {{.Type = "audio", .Blob = "a"},
       "save audio content: decode base64 audio: failed to decode base64 blob with any known encoding"},
      {{.Type = "resource", .URI = "x://y"},
       "save resource content: resource content is empty (no data to save)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process({.Content = {{.Type = "text", .Text = "t"}, c.item}}), "error: " + c.err);
}

TEST_F(ResultTest, ASavedItemNeverReplacesOrFollowsWhatIsThere) {
  ASSERT_OK(base::fs::WriteFile(dir.Join("aaaaaaaa.png"), "old", 0600));
  ASSERT_OK(base::fs::Symlink("/etc/passwd", dir.Join("bbbbbbbb.png")));
  std::vector<std::string> names = {"aaaaaaaa", "bbbbbbbb", "cccccccc"};
  size_t next = 0;
  auto path =
      internal::SaveItemToFile(dir.path(), {.Type = "image", .Blob = "aGk="}, [&] { return names[next++]; });
  ASSERT_OK(path);
  EXPECT_EQ(*path, dir.Join("cccccccc.png"));
  EXPECT_EQ(base::fs::ReadFile(dir.Join("aaaaaaaa.png")).value_or(""), "old");
  EXPECT_EQ(base::fs::Readlink(dir.Join("bbbbbbbb.png")).value_or(""), "/etc/passwd");
}

TEST_F(ResultTest, ALongResultIsSavedWholeAndCutAtTwentyThousandCharacters) {
  const std::string exact = base::ReplaceAll(std::string(20000, '.'), ".", "字");
  EXPECT_EQ(process(textItems({exact})), exact);
  EXPECT_TRUE(files().empty());

  const std::string longer = exact + "尾";
  const std::string got = process(textItems({longer}));
  ASSERT_EQ(files().size(), 1u);
  EXPECT_THAT(files()[0], MatchesRegex("connector_[0-9]+_[0-9a-f]{8}\\.txt"));
  const std::string saved = dir.Join(files()[0]);
  EXPECT_EQ(base::fs::ReadFile(saved).value_or(""), longer);
  EXPECT_EQ(base::fs::Stat(saved)->mode & 0777, 0600u);
  EXPECT_EQ(got, "[完整的调用结果已保存至 file://" + saved + "]\n\n" + exact +
                     "\n\n... [结果超出长度限制，仅显示前 20000 字符，完整内容已保存至文件] ...");
  const int64_t stamp = std::stoll(files()[0].substr(10));
  EXPECT_LE(std::abs(stamp - static_cast<int64_t>(::time(nullptr))), 60);
}

TEST_F(ResultTest, AToolListingIsATableAndASectionPerTool) {
  const std::string d120 = std::string(119, 'x') + "端";
  const std::string listing =
      R"([{"name":"search","description":"Find things.\nIn order.","input_schema":{"type":"object","required":["q"],"properties":{"q":{"type":"string"}}}},)"
      R"({"name":"a|b","description":")" +
      d120 +
      R"(","input_schema":null},)"
      R"({"name":"long","description":")" +
      d120 + R"(y"}])";
  // Split over two items: the texts are joined before decoding.
  const std::string got = process(textItems({listing.substr(0, 10), listing.substr(10)}), "list");
  const std::string want =
      "该连接器提供了以下 3 个工具：\n\n"
      "| 工具名 | 描述 |\n"
      "|--------|------|\n"
      "| `search` | Find things. In order. |\n"
      "| `a|b` | " +
      d120 +
      " |\n"
      "| `long` | " +
      d120 +
      "... |\n"
      "\n---\n\n### 1. `search`\n"
      "- **描述**: Find things.\nIn order.\n"
      "- **输入参数**:\n```json\n{\n  \"properties\": {\n    \"q\": {\n      \"type\": \"string\"\n    }\n  "
      "},\n"
      "  \"required\": [\n    \"q\"\n  ],\n  \"type\": \"object\"\n}\n```\n"
      "\n---\n\n### 2. `a|b`\n"
      "- **描述**: " +
      d120 +
      "\n"
      "\n---\n\n### 3. `long`\n"
      "- **描述**: " +
      d120 + "y\n";
  EXPECT_EQ(got, want);
}

TEST_F(ResultTest, AListingThatIsNoListIsShownAsContent) {
  EXPECT_EQ(process(textItems({"[]"}), "list"), "该连接器未提供任何工具。");
  EXPECT_EQ(process(textItems({"not json"}), "list"), "not json");
  EXPECT_EQ(process(textItems({R"({"name":"x"})"}), "list"), R"({"name":"x"})");
  EXPECT_EQ(process(textItems({"[] , \"x\": 1"}), "list"), "[] , \"x\": 1");
  EXPECT_EQ(process(textItems({"[]"}), "List"), "[]") << "only the exact action lists";
}

TEST(DecodeBase64Blob, TakesEveryCommonAlphabetAndPadding) {
  for (const char* in : {"+/8B", "+/8=", "+/8", "-_8", "-_8=", "+/\r\n8B"}) {
    auto got = internal::DecodeBase64Blob(in);
    ASSERT_OK(got);
    EXPECT_EQ(got->substr(0, 2), "\xfb\xff") << in;
  }
  EXPECT_EQ(internal::DecodeBase64Blob("a").error().Text(),
            "failed to decode base64 blob with any known encoding");
}

TEST(ResultDirectory, TheDefaultFolderIsPrivateToTheServersUser) {
  testsupport::TempDir tmp("connector-tmp-");
  testsupport::ScopedEnv env("TMPDIR", tmp.path().c_str());
  EXPECT_EQ(TempDir(), tmp.Join("quillo/connectors"));
  const CallToolResult image{.Content = {{.Type = "image", .Blob = "aGk="}}};
  auto got = ProcessResult("", &image, "call");
  ASSERT_OK(got);
  EXPECT_THAT(*got, MatchesRegex("\\[image 内容已保存至 file://" + tmp.path() +
                                 "/quillo/connectors/[0-9a-f]{8}\\.png\\]"));
  EXPECT_EQ(base::fs::Stat(tmp.Join("quillo"))->mode & 0777, 0700u);
  EXPECT_EQ(base::fs::Stat(tmp.Join("quillo/connectors"))->mode & 0777, 0700u);

  // A link planted where the folder goes is refused, not followed.
  testsupport::TempDir other("connector-tmp-");
  testsupport::ScopedEnv env2("TMPDIR", other.path().c_str());
  ASSERT_OK(base::fs::MkdirAll(other.Join("quillo"), 0700));
  ASSERT_OK(base::fs::Symlink(tmp.path(), other.Join("quillo/connectors")));
  auto refused = ProcessResult("", &image, "call");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::StartsWith("save image content: create output dir: "));
}

TEST(EnsurePrivateTempDir, MakesNarrowsAndRefusesWhatIsNoFolder) {
  testsupport::TempDir tmp("connector-dir-");
  ASSERT_OK(EnsurePrivateTempDir(tmp.Join("a/b")));
  EXPECT_EQ(base::fs::Stat(tmp.Join("a/b"))->mode & 0777, 0700u);
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("wide"), 0755));
  ASSERT_EQ(::chmod(tmp.Join("wide").c_str(), 0755), 0);
  ASSERT_OK(EnsurePrivateTempDir(tmp.Join("wide")));
  EXPECT_EQ(base::fs::Stat(tmp.Join("wide"))->mode & 0777, 0700u);
  ASSERT_OK(base::fs::WriteFile(tmp.Join("file"), "x"));
  EXPECT_EQ(EnsurePrivateTempDir(tmp.Join("file")).Text(),
            "private temp path \"" + tmp.Join("file") + "\" is not a directory");
  ASSERT_OK(base::fs::Symlink(tmp.Join("wide"), tmp.Join("link")));
  EXPECT_EQ(EnsurePrivateTempDir(tmp.Join("link")).Text(),
            "private temp path \"" + tmp.Join("link") + "\" is not a directory");
  auto fresh = NewPrivateTempDir(tmp.Join("root"), "read-");
  ASSERT_OK(fresh);
  EXPECT_THAT(base::fs::Base(*fresh), ::testing::StartsWith("read-"));
  EXPECT_EQ(base::fs::Stat(*fresh)->mode & 0777, 0700u);
}

}  // namespace
}  // namespace quillo::core::connectors
