// The file tool's texts: the not-found list, the continue hints of cut reads and writes, the
// wording by action, and the hints for unsupported files.
#include "adk/extagent/prompt/file_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adk/extagent/hostops/files.h"

namespace adk::extagent::prompt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string repeatText(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(FileTexts, NotFoundListCutsLongTextsAtFiftyCharacters) {
  const std::string fifty = repeatText("字", 50);
  EXPECT_EQ(formatNotFoundList({fifty}), "  [1] \"" + fifty + "\"");
  EXPECT_EQ(formatNotFoundList({fifty + "尾"}), "  [1] \"" + fifty + "...\"");
  EXPECT_EQ(formatNotFoundList({repeatText("a", 51)}), "  [1] \"" + repeatText("a", 50) + "...\"");
  EXPECT_EQ(formatNotFoundList({"a", "b \"q\"", "c"}), "  [1] \"a\"\n  [2] \"b \"q\"\"\n  [3] \"c\"");
  EXPECT_EQ(formatNotFoundList({}), "");
}

TEST(FileTexts, PartialEditCountsAndListsTheMisses) {
  common::EditFileResult r;
  r.ChangesMade = 3;
  r.LineDelta = -2;
  r.LineCount = 40;
  EXPECT_EQ(ExecutionFileEditPartialResp("/ws/a.py", {"foo()", "bar()"}, r),
            "精确替换已完成，但有 2 项没有找到：/ws/a.py\n"
            "共替换 3 处，行数变化 -2，编辑后文件共 40 行。\n"
            "未找到的查找文本：\n"
            "  [1] \"foo()\"\n"
            "  [2] \"bar()\"");
  EXPECT_EQ(ExecutionFileEditSuccessResp("/ws/a.py", r),
            "精确替换成功：/ws/a.py\n共替换 3 处，行数变化 -2，编辑后文件共 40 行。");
  EXPECT_THAT(FileEditNotFoundResp("/ws/a.py", {"x"}),
              HasSubstr("有 1 项查找文本没有找到。\n文件：/ws/a.py\n"
                        "未找到的查找文本：\n  [1] \"x\"\n\n<system_reminder>"));
}

TEST(FileTexts, IncompleteWriteSuggestsReadingTheLastTwentyLines) {
  EXPECT_EQ(FileWriteIncompleteResp("/ws/a.md", "write", 900, 21),
            "已成功写入文件：/ws/a.md\n"
            "文件当前共 900 个字符。\n"
            "\n"
            "<system_reminder>\n"
            "模型输出达到了 token 上限，只写入了已经生成的部分内容。\n"
            "请先用 `file` 工具的 read 操作只读取文件末尾（`path` 为 /ws/a.md，`start_line` 为 "
            "2），确认写到了哪里；\n"
            "再用 append 操作追加剩余内容，并补全被截断处未闭合的标签、括号或代码块。\n"
            "</system_reminder>");
  struct {
    int64_t lines;
    const char* startLine;
  } cases[] = {{0, "`start_line` 为 1）"}, {20, "`start_line` 为 1）"}, {100, "`start_line` 为 81）"}};
  for (const auto& c : cases)
    EXPECT_THAT(FileWriteIncompleteResp("/a", "append", 1, c.lines), HasSubstr(c.startLine)) << c.lines;
}

TEST(FileTexts, WriteWordingFollowsTheAction) {
  EXPECT_EQ(FileWriteSuccessResp("/a", "append", 12), "已成功追加到文件：/a\n文件当前共 12 个字符。");
  EXPECT_EQ(FileWriteSuccessResp("/a", "write", 12), "已成功写入文件：/a\n文件当前共 12 个字符。");
  EXPECT_EQ(FileWriteSuccessResp("/a", "overwrite", 12), "已成功写入文件：/a\n文件当前共 12 个字符。");
  EXPECT_EQ(FileWriteFailedResp("/a", "append", "磁盘已满"), "追加文件 [/a] 失败：磁盘已满");
  EXPECT_EQ(FileWriteFailedResp("/a", "", "磁盘已满"), "写入文件 [/a] 失败：磁盘已满");
  EXPECT_THAT(FileWriteLengthLimitMissingPathResp("append"), Not(HasSubstr("先用 write")));
  EXPECT_THAT(FileWriteLengthLimitMissingPathResp("write"), HasSubstr("先用 write"));
}

TEST(FileTexts, TruncatedReadTellsWhereToContinueOnlyWithinTheFile) {
  FileReadTruncatedParams p{.Path = "/a",
                            .Content = "line1\nline2",
                            .ReadChars = 11,
                            .TotalChars = 30,
                            .StartLine = 1,
                            .EndLine = 2,
                            .TotalLines = 3,
                            .NextStartLine = 3};
  EXPECT_EQ(FileReadSuccessTruncatedResp(p),
            "line1\nline2\n"
            "\n"
            "<system_reminder>\n"
            "只读取了文件的一部分：第 1 行到第 2 行，共 11 个字符。文件共 3 行、30 个字符。\n"
            "需要继续读取时，请再次调用 read，并把 `start_line` 设为 3。\n"
            "</system_reminder>");
  p.NextStartLine = 4;
  EXPECT_THAT(FileReadSuccessTruncatedResp(p), Not(HasSubstr("start_line")));
  EXPECT_EQ(FileReadSuccessResp("/not/printed", "x", 1, 1),
            "x\n\n<system_reminder>\n已读取 1 个字符，文件共 1 行。\n</system_reminder>");
}

TEST(FileTexts, UnsupportedExtensionPrefersTheSkillHint) {
  EXPECT_EQ(FileUnsupportedExtResp(".bin", {}), "不支持读写二进制或富文本文件（扩展名：.bin）。");
  EXPECT_EQ(FileUnsupportedExtResp(".png", {"", "view_image"}),
            ".png 类型的文件请使用 view_image 工具处理。");
  EXPECT_EQ(FileUnsupportedExtResp(".docx", {"docx", "other_tool"}),
            "无法直接处理 .docx 类型的文件。请先读取技能 docx，并按照其中的说明处理该文件。");
}

TEST(FileTexts, GeneratedImagesAreListedInOrder) {
  Value::List images = {Value::Map{{"URL", "https://i/1.png"}, {"Width", 2560}, {"Height", 1440}},
                        Value::Map{{"URL", "https://i/2.png"}, {"Width", 1920}, {"Height", 1920}}};
  EXPECT_THAT(
      GenImageSuccessResp(images),
      HasSubstr(
          "图片已生成：\n- https://i/1.png（2560x1440）\n- https://i/2.png（1920x1920）\n\n使用提示："));
}

}  // namespace
}  // namespace adk::extagent::prompt
