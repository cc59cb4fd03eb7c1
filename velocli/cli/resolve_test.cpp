#include "velocli/cli/resolve.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/temp_dir.h"

namespace velocli::cli {
namespace {

using addressing::DocTarget;
using addressing::RangeOrIndex;

template <class T>
std::string orError(const error::Result<T>& r, std::string (*show)(const T&)) {
  return r ? show(*r) : "error: " + r.error().Text();
}
std::string text(const std::string& s) { return s; }
std::string optText(const std::optional<std::string>& s) { return s ? *s : "<absent>"; }

TEST(ResolveScript, TheFileOverTheInlineScript) {
  testsupport::TempDir dir("velocli-resolve-");
  ASSERT_FALSE(base::fs::WriteFile(dir.Join("s.js"), "return 1;"));
  ASSERT_FALSE(base::fs::WriteFile(dir.Join("bad.js"), "\xff\xfe"));
  EXPECT_EQ(orError(resolve_script("inline", dir.Join("s.js")), text), "return 1;");
  EXPECT_EQ(orError(resolve_script("inline", std::nullopt), text), "inline");
  EXPECT_EQ(orError(resolve_script(std::nullopt, std::nullopt), text),
            "error: command error: either --script or --script-file required");
  for (const std::string& unreadable : {dir.Join("gone.js"), dir.path(), dir.Join("bad.js")}) {
    auto got = resolve_script("inline", unreadable);
    ASSERT_FALSE(got) << unreadable;
    EXPECT_EQ(got.error().kind, error::VeloCliError::Kind::Io) << unreadable;
  }
}

TEST(ResolveInlineData, AValueNamingAFileIsItsContent) {
  testsupport::TempDir dir("velocli-resolve-");
  ASSERT_FALSE(base::fs::WriteFile(dir.Join("d.json"), "[[1]]"));
  EXPECT_EQ(orError(resolve_inline_data("--data", dir.Join("d.json")), optText), "[[1]]");
  EXPECT_EQ(orError(resolve_inline_data("--data", R"({"a":1})"), optText), R"({"a":1})");
  EXPECT_EQ(orError(resolve_inline_data("--data", std::nullopt), optText), "<absent>");
  auto folder = resolve_inline_data("--from-json", dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, error::VeloCliError::Kind::Io);
}

TEST(ResolveCreateText, TextOrARegularFileWithoutItsByteOrderMark) {
  testsupport::TempDir dir("velocli-resolve-");
  ASSERT_FALSE(base::fs::WriteFile(dir.Join("t.txt"), "\xEF\xBB\xBFhello\n"));
  EXPECT_EQ(orError(resolve_create_text(std::nullopt, dir.Join("t.txt")), optText), "hello\n");
  EXPECT_EQ(orError(resolve_create_text("typed", std::nullopt), optText), "typed");
  EXPECT_EQ(orError(resolve_create_text(std::nullopt, std::nullopt), optText), "<absent>");
  EXPECT_EQ(orError(resolve_create_text("typed", dir.Join("t.txt")), optText),
            "error: command error: --text and --from-file cannot be used together");
  const std::string cwd = base::fs::Getwd().value_or("?");
  EXPECT_EQ(orError(resolve_create_text(std::nullopt, dir.path()), optText),
            "error: command error: --from-file: text file not found or unreadable: '" + dir.path() +
                "' (resolved: '" + dir.path() + "', cwd: '" + cwd + "')");
}

TEST(ResolveDocTarget, ThePathThenEachSelectorThenTheWhatWord) {
  auto target = [](const std::optional<std::string>& paragraph, std::optional<int32_t> table,
                   const std::optional<std::string>& find, const std::optional<std::string>& bookmark,
                   std::optional<int32_t> section, const std::optional<std::string>& path) {
    return resolve_doc_target("outline", paragraph, table, find, bookmark, section, path);
  };
  auto is = [](const error::Result<DocTarget>& got, const DocTarget& want) {
    return got.has_value() && *got == want;
  };
  EXPECT_TRUE(is(target("2", 3, "f", "b", 4, "table[7]"), {DocTarget::Table{.index = 7}}));
  EXPECT_TRUE(
      is(target(" 2:4 ", 3, "f", "b", 4, std::nullopt), {DocTarget::Paragraph{RangeOrIndex::range(2, 4)}}));
  EXPECT_TRUE(is(target(std::nullopt, 0, "f", "b", 2, std::nullopt), {DocTarget::Table{.index = 0}}));
  EXPECT_TRUE(is(target(std::nullopt, std::nullopt, "f", "b", 2, std::nullopt), {DocTarget::Find{"f"}}));
  EXPECT_TRUE(
      is(target(std::nullopt, std::nullopt, std::nullopt, "b", 2, std::nullopt), {DocTarget::Bookmark{"b"}}));
  EXPECT_TRUE(is(target(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2, std::nullopt),
                 {DocTarget::Section{.index = 2}}));
  EXPECT_TRUE(is(target(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                 {DocTarget::Outline{}}));
  EXPECT_TRUE(is(target(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "  "),
                 {DocTarget::Full{}}));
  auto bad = target("1-5", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "addressing error: invalid index: 1-5");
}

TEST(ConvertTrailingArgs, ScriptRunnersGetAnObjectOtherCommandsTheWords) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"veloheadlessjscli", {"--a", "1", "--flag", "--b", "x", "word", "--a", "2"}, R"({"a":"2","b":"x","flag":true})"},
      {"ovelojsrunner", {"--n", "7", "-x", "-", "--t", "true"}, R"({"n":"7","t":"true"})"},
      {"ovelojsrunner", {"--mode=fast"}, R"({"mode=fast":true})"},
      {"ovelojsrunner", {"--", "v"}, R"({"":"v"})"},
      {"ovelojsrunner", {"--script-file"}, R"({"script-file":true})"},
      {"velojsclix", {"--a", "1", "plain"}, R"(["--a","1","plain"])"},
      {"everythingsearchcli", {}, "[]"},
      {"veloheadlessjscli", {}, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_trailing_args(c.command, c.words), c.want) << c.command;
  }
}

TEST(ConvertTrailingArgs, ScriptFileIsReadAndAMissingOneWarns) {
  testsupport::TempDir dir("velocli-trailing-");
  ASSERT_FALSE(base::fs::WriteFile(dir.Join("s.js"), "return \"hi\";\n"));
  EXPECT_EQ(convert_trailing_args("ovelojsrunner", {"--script-file", dir.Join("s.js"), "--x"}),
            R"({"script":"return \"hi\";\n","x":true})");
  // The word after --script-file is its path even when it looks like an option.
  EXPECT_EQ(convert_trailing_args("ovelojsrunner", {"--script-file", "--gone", "--y", "1"}),
            R"({"script":"","y":"1"})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(convert_trailing_args("veloheadlessjscli", {"--script-file", "gone.js"}), R"({"script":""})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("warning: cannot read script file 'gone.js': ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
}

}  // namespace
}  // namespace velocli::cli
