#include "adk/extagent/toolpack/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/prompt/file_texts.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::toolpack::file {
namespace {

namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
using extagent::testing::EventChannel;
using extagent::testing::RawOf;

// fakeHost answers the tool's host operations and records them.
class fakeHost final : public Context, public common::Implements<fakeHost, common::FileExecutor> {
 public:
  std::string ID() override { return "id-" + std::to_string(++ids); }
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context&, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, common::EditFileOp>) {
      calls.push_back("edit " + p.Path + " " + std::to_string(p.Edits.size()));
      return editAnswer;
    } else if constexpr (std::is_same_v<Op, common::ReadFileOp>) {
      calls.push_back("read " + p.Path + " start=" + (p.StartLine ? std::to_string(*p.StartLine) : "-") +
                      " limit=" + (p.LineLimit ? std::to_string(*p.LineLimit) : "-"));
      return readAnswer;
    } else if constexpr (std::is_same_v<Op, common::WriteFileOp>) {
      calls.push_back("write " + p.Path + " " + p.Mode + " " + p.Content);
      return writeAnswer;
    } else {
      return std::unexpected(base::Errorf("%s not faked", Op::Kind));
    }
  }
  std::vector<std::string> calls;
  int ids = 0;
  base::Result<common::ReadFileResult> readAnswer = common::ReadFileResult{};
  base::Result<common::WriteFileResult> writeAnswer = common::WriteFileResult{};
  base::Result<common::EditFileResult> editAnswer = common::EditFileResult{};
};

agents::ToolArguments argsOf(std::string_view json) {
  auto a = agents::ToolArguments::Decode(json);
  EXPECT_TRUE(a.has_value()) << json;
  return a.value_or(agents::ToolArguments());
}

std::string textOf(const agents::ToolOutput& out) {
  auto t = rer_over::ollmagent::llm::ContentAs<rer_over::ollmagent::llm::TextContent>(out.Content);
  return t ? t->Text() : "<no text>";
}

// endPayload is the raw end content of the i-th event.
std::string endPayload(const EventChannel& ch, size_t i) {
  auto ev = ch.Events();
  if (i >= ev.size()) return "<none>";
  auto end = v3::As<v3::ComponentEnd>(ev[i].get());
  return end ? RawOf(end->FullContent) : "<not an end>";
}
std::string startPayload(const EventChannel& ch, size_t i) {
  auto ev = ch.Events();
  if (i >= ev.size()) return "<none>";
  auto start = v3::As<v3::ComponentStart>(ev[i].get());
  return start ? RawOf(start->Payload) : "<not a start>";
}

class FileToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<fakeHost>();
    tool_.CtxMgr = host_;
    tool_.Files = host_;
    tool_.State = &state_;
    state_.OsType = "linux/amd64";
    state_.CurrentParentID = "parent";
    state_.EffectivePermissionMode = "default";
    tool_.WritableRoots = {ws_.path()};
    tool_.WorkDir = ws_.path();
  }
  agents::ToolOutput call(std::string_view json) { return tool_.Call(ch_, argsOf(json)); }

  testsupport::TempDir ws_;
  common::SharedState state_;
  std::shared_ptr<fakeHost> host_;
  FileTool tool_;
  EventChannel ch_;
};

TEST_F(FileToolTest, UnsupportedExtensionsAreRefusedBeforeAnyCard) {
  EXPECT_EQ(textOf(call(R"({"action":"read","path":"Photo.PNG","brief":"b"})")),
            prompt::FileUnsupportedExtResp(".png", {"", "view_image"}));
  EXPECT_EQ(textOf(call(R"({"action":"write","path":"Photo.PNG","brief":"b","content":"x"})")),
            prompt::FileUnsupportedExtResp(".png", {"", ""}));
  for (std::string action : {"read", "write", "append", "edit"}) {
    EXPECT_EQ(textOf(call(R"({"action":")" + action + R"(","path":"report.docx","brief":"b","content":"x"})")),
              prompt::FileUnsupportedExtResp(".docx", {"docx", ""}))
        << action;
  }
  EXPECT_EQ(textOf(call(R"({"action":"read","path":"archive.tar.gz","brief":"b"})")),
            prompt::FileUnsupportedExtResp(".gz", {"", ""}));
  EXPECT_TRUE(ch_.Events().empty());
  EXPECT_TRUE(host_->calls.empty());
  call(R"({"action":"read","path":"dir.old/notes","brief":"b"})");
  call(R"({"action":"read","path":"/a/b.","brief":"b"})");
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"read dir.old/notes start=- limit=-", "read /a/b. start=- limit=-"}));
}

TEST_F(FileToolTest, ValidationFailures) {
  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {R"({"path":"a.txt","brief":"b"})", prompt::FileMissingActionResp()},
      {R"({"action":"read","brief":"b"})", prompt::FilePathRequiredResp()},
      {R"({"action":"read","path":"a.txt","start_line":5,"end_line":3})", prompt::FileInvalidLineRangeResp(5, 3)},
      {R"({"action":"write","path":"a.txt"})", prompt::FileContentRequiredResp("write")},
      {R"({"action":"edit","path":"a.txt"})", prompt::FileEditsRequiredResp()},
      {R"({"action":"edit","path":"a.txt","edits":[{"find":"x"},{"find":""}]})", prompt::FileEditItemFindRequiredResp(2)},
      {R"({"action":"move","path":"a.txt"})", prompt::FileUnknownActionResp("move")},
      {R"({"action":"edit","path":"a.txt","edits":"   "})",
       prompt::FileParseArgsFailedResp("decode FileToolArguments.edits: want an array, got a string")},
      {R"({"action":"read","path":"a.txt","start_line":"1"})",
       prompt::FileParseArgsFailedResp("decode FileToolArguments.start_line: want an integer, got a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(call(c.args)), c.want) << c.args;
  EXPECT_TRUE(ch_.Events().empty());
  EXPECT_TRUE(host_->calls.empty());
}

TEST_F(FileToolTest, EditsGivenAsTextAreDecoded) {
  host_->editAnswer = common::EditFileResult{.Path = "/ws/a.txt", .ChangesMade = 1};
  call(R"({"action":"edit","path":"a.txt","brief":"b","edits":"{\"find\":\"x\",\"replace\":\"y\"}"})");
  call(R"({"action":"edit","path":"a.txt","brief":"b","edits":"[{\"find\":\"x\"},{\"find\":\"z\"}]"})");
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"edit a.txt 1", "edit a.txt 2"}));
  EXPECT_FALSE(call(R"({"action":"write","path":"a.txt","brief":"b","content":" "})").Err);
}

TEST_F(FileToolTest, ReadWindowsAndTheirAnswers) {
  host_->readAnswer = common::ReadFileResult{.Path = "/ws/a.txt", .Content = "l1\nl2", .TotalChars = 90, .TotalLines = 30};
  auto out = call(R"({"action":"read","path":"a.txt","brief":"look","end_line":10})");
  EXPECT_EQ(host_->calls.back(), "read a.txt start=- limit=10");
  EXPECT_EQ(textOf(out), prompt::FileReadSuccessResp("/ws/a.txt", "l1\nl2", 5, 30));
  EXPECT_EQ(ch_.Lines(), (std::vector<std::string>{"start c_read_file id-1 parent", "end c_read_file id-1"}));
  EXPECT_EQ(startPayload(ch_, 0), R"({"path":"a.txt","brief":"look"})");
  EXPECT_EQ(endPayload(ch_, 1),
            R"({"path":"/ws/a.txt","content":"l1\nl2","content_length":5,"total_chars":90,"total_lines":30,"is_truncated":false})");

  host_->readAnswer->IsTruncated = true;
  out = call(R"({"action":"read","path":"a.txt","brief":"look","start_line":10,"end_line":20})");
  EXPECT_EQ(host_->calls.back(), "read a.txt start=10 limit=11");
  EXPECT_EQ(textOf(out), prompt::FileReadSuccessTruncatedResp({.Path = "/ws/a.txt",
                                                                .Content = "l1\nl2",
                                                                .ReadChars = 5,
                                                                .TotalChars = 90,
                                                                .StartLine = 10,
                                                                .EndLine = 11,
                                                                .TotalLines = 30,
                                                                .NextStartLine = 12}));
  host_->readAnswer->Content = "l1\nl2\n";
  out = call(R"({"action":"read","path":"a.txt","brief":"look","start_line":10})");
  EXPECT_NE(textOf(out).find("12"), std::string::npos);
  EXPECT_EQ(textOf(out), prompt::FileReadSuccessTruncatedResp({.Path = "/ws/a.txt",
                                                                .Content = "l1\nl2\n",
                                                                .ReadChars = 6,
                                                                .TotalChars = 90,
                                                                .StartLine = 10,
                                                                .EndLine = 11,
                                                                .TotalLines = 30,
                                                                .NextStartLine = 12}));

  host_->readAnswer = common::ReadFileResult{};
  host_->readAnswer->Err = "File not found: b.txt";
  EXPECT_EQ(textOf(call(R"({"action":"read","path":"b.txt","brief":"b"})")),
            prompt::FileReadFailedResp("b.txt", "File not found: b.txt"));
  EXPECT_EQ(endPayload(ch_, ch_.Events().size() - 1),
            R"({"err":"File not found: b.txt","path":"b.txt","content_length":0,"is_truncated":false})");
  host_->readAnswer = std::unexpected(base::New("host closed"));
  EXPECT_EQ(textOf(call(R"({"action":"read","path":"b.txt","brief":"b"})")), prompt::FileReadFailedResp("b.txt", "host closed"));
  EXPECT_NE(endPayload(ch_, ch_.Events().size() - 1).find(prompt::FileOperationFailedUserResp()), std::string::npos);
}

TEST_F(FileToolTest, WritesOutsideTheWritableRootsAskFirst) {
  testsupport::TempDir other;
  ASSERT_OK(base::fs::Symlink(other.path(), ws_.Join("out")));
  ASSERT_OK(base::fs::MkdirAll(ws_.Join("sub")));
  host_->writeAnswer = common::WriteFileResult{.Path = "/x", .TotalChars = 1};
  // The card names where the write would land.
  const std::string above = base::fs::Join({base::fs::Dir(ws_.path()), "x"});
  const std::vector<std::pair<std::string, std::string>> outside = {
      {"/etc/x", "/etc/x"},      {"../x", above},
      {"a/../../x", above},      {ws_.Join("out/x.txt"), other.Join("x.txt")},
      {"out/x.txt", other.Join("x.txt")}, {other.Join("x.txt"), other.Join("x.txt")}};
  for (const auto& [path, target] : outside) {
    SCOPED_TRACE(path);
    const size_t before = ch_.Events().size();
    auto out = call(R"({"action":"write","path":")" + path + R"(","brief":"save","content":"x"})");
    EXPECT_EQ(textOf(out), "操作未执行，等待用户授权中");
    EXPECT_TRUE(base::Is(out.Err, agents::ErrAgentTurnFinish));
    auto lines = ch_.Lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before].substr(0, 17), "start c_bash_auth");
    EXPECT_EQ(startPayload(ch_, before), R"({"type":"write","brief":"save","paths":[")" + target + R"("]})");
  }
  EXPECT_TRUE(host_->calls.empty());
  for (const auto& path : {ws_.Join("sub/a.txt"), std::string("sub/b.txt"), std::string("new/c.txt")}) {
    auto out = call(R"({"action":"append","path":")" + path + R"(","brief":"save","content":"x"})");
    EXPECT_FALSE(out.Err) << path;
  }
  EXPECT_EQ(host_->calls.size(), 3u);
  // Full access, or a granted turn, writes without asking.
  state_.EffectivePermissionMode = "full_access";
  EXPECT_FALSE(call(R"({"action":"write","path":"/etc/x","brief":"s","content":"x"})").Err);
  state_.EffectivePermissionMode = "default";
  state_.TurnGrant.Store(common::TurnGrant{.Granted = true});
  EXPECT_FALSE(call(R"({"action":"edit","path":"/etc/x","brief":"s","edits":[{"find":"a"}]})").Err);
  EXPECT_EQ(host_->calls.size(), 5u);
  // An allowed write through a link goes to the link's target, named without links.
  EXPECT_FALSE(call(R"({"action":"write","path":"out/y.txt","brief":"s","content":"y"})").Err);
  EXPECT_EQ(host_->calls.back(), "write " + other.Join("y.txt") + " write y");
}

// What no approval could make a file (a pipe, the server's own output, a kernel file, a link to
// one) is refused before any card, in every permission mode.
TEST_F(FileToolTest, ATargetThatIsNoFileIsRefusedBeforeAnyCard) {
  ASSERT_EQ(::mkfifo(ws_.Join("pipe").c_str(), 0600), 0);
  ASSERT_OK(base::fs::Symlink("/proc/self/environ", ws_.Join("env.txt")));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct closeBoth {
    int* fds;
    ~closeBoth() { ::close(fds[0]), ::close(fds[1]); }
  } closer{fds};
  const std::string output = "/proc/self/fd/" + std::to_string(fds[1]);
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"pipe", "Not a regular file: " + ws_.Join("pipe")},
      {output, "Not a regular file: " + output},
      {"/proc/self/environ", "Not a regular file: /proc/self/environ"},
      {"env.txt", "Not a regular file: " + ws_.Join("env.txt")}};
  for (const char* mode : {"default", "full_access"}) {
    state_.EffectivePermissionMode = mode;
    for (const auto& [path, refusal] : targets) {
      SCOPED_TRACE(std::string(mode) + " " + path);
      const size_t before = ch_.Lines().size();
      for (const char* action : {"write", "append"}) {
        auto out = call(std::string(R"({"action":")") + action + R"(","path":")" + path + R"(","brief":"save","content":"x"})");
        EXPECT_EQ(textOf(out), refusal);
        EXPECT_FALSE(out.Err);
      }
      auto edit = call(R"({"action":"edit","path":")" + path + R"(","brief":"e","edits":[{"find":"a"}]})");
      EXPECT_EQ(textOf(edit), refusal);
      EXPECT_EQ(ch_.Lines().size(), before) << "no card";
    }
  }
  EXPECT_TRUE(host_->calls.empty());
}

// An approved write lands where its card said; a link changed since then leads it nowhere.
TEST_F(FileToolTest, AnApprovalHoldsForTheTargetItsCardNamed) {
  testsupport::TempDir home, elsewhere;
  ASSERT_OK(base::fs::Symlink(home.Join(".profile"), ws_.Join("notes.md")));
  host_->writeAnswer = common::WriteFileResult{.Path = "/x", .TotalChars = 1};
  FileToolArguments a{.Brief = "b", .Action = "write", .Path = "notes.md", .Content = "x"};
  (void)tool_.ResumeAfterAuthorization(ch_, a, {home.Join(".profile")});
  ASSERT_EQ(host_->calls.size(), 1u);
  EXPECT_EQ(host_->calls.back(), "write " + home.Join(".profile") + " write x");
  ASSERT_OK(base::fs::Remove(ws_.Join("notes.md")));
  ASSERT_OK(base::fs::Symlink(elsewhere.Join(".bashrc"), ws_.Join("notes.md")));
  auto out = tool_.ResumeAfterAuthorization(ch_, a, {home.Join(".profile")});
  EXPECT_EQ(textOf(out), "The approval was for " + home.Join(".profile") + ", but notes.md now leads to " +
                             elsewhere.Join(".bashrc") + ": nothing was written.");
  EXPECT_EQ(host_->calls.size(), 1u);
}

TEST(LocatedInWritableRoots, TheFileSystemRootMatchesNothing) {
  EXPECT_FALSE(internal::locatedInWritableRoots("/etc/x", {"/"}, "linux", "/"));
  EXPECT_FALSE(internal::locatedInWritableRoots("  ", {"/tmp"}, "linux", "/tmp"));
  EXPECT_TRUE(internal::locatedInWritableRoots("C:\\Work\\a.txt", {"c:/work"}, "windows", ""));
  EXPECT_FALSE(internal::locatedInWritableRoots("C:\\Other\\a.txt", {"c:/work"}, "windows", ""));
}

TEST_F(FileToolTest, WriteClosesAStreamedCardAndReportsTheCut) {
  auto streamed = std::make_shared<v3::Component>("streamed", "parent", "c_write_file");
  state_.WriteFileComps.Push(streamed);
  state_.ModelOutputLengthReached = true;
  state_.IncompleteFileWrite = true;
  host_->writeAnswer = common::WriteFileResult{.Path = ws_.Join("a.txt"), .TotalChars = 3, .TotalLines = 40};
  auto out = call(R"({"action":"write","path":"a.txt","brief":"b","content":"abc"})");
  EXPECT_EQ(textOf(out), prompt::FileWriteIncompleteResp(ws_.Join("a.txt"), "write", 3, 40));
  EXPECT_EQ(ch_.Lines(), (std::vector<std::string>{"end c_write_file streamed"}));
  EXPECT_FALSE(state_.IncompleteFileWrite);
  out = call(R"({"action":"append","path":"a.txt","brief":"b","content":"abc"})");
  EXPECT_EQ(textOf(out), prompt::FileWriteSuccessResp(ws_.Join("a.txt"), "append", 3));
  auto lines = ch_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "start c_write_file id-1 parent");
  EXPECT_EQ(lines[2], "content c_write_file id-1");
  host_->writeAnswer = common::WriteFileResult{.Path = ws_.Join("a.txt")};
  host_->writeAnswer->Err = "disk full";
  EXPECT_EQ(textOf(call(R"({"action":"write","path":"a.txt","brief":"b","content":"abc"})")),
            prompt::FileWriteFailedResp(ws_.Join("a.txt"), "write", "disk full"));
}

TEST_F(FileToolTest, AMissingPathAfterALengthCutIsReportedOnce) {
  state_.ModelOutputLengthReached = true;
  state_.IncompleteFileWrite = true;
  auto streamed = std::make_shared<v3::Component>("streamed", "parent", "c_write_file");
  state_.WriteFileComps.Push(streamed);
  EXPECT_EQ(textOf(call(R"({"action":"append","brief":"b","content":"x"})")),
            prompt::FileWriteLengthLimitMissingPathResp("append"));
  EXPECT_EQ(ch_.Lines(), (std::vector<std::string>{"end c_write_file streamed"}));
  EXPECT_NE(endPayload(ch_, 0).find(prompt::FileOperationFailedUserResp()), std::string::npos);
  EXPECT_EQ(textOf(call(R"({"action":"append","brief":"b","content":"x"})")), prompt::FilePathRequiredResp());
}

TEST_F(FileToolTest, EditAnswers) {
  host_->editAnswer = common::EditFileResult{
      .Path = "/ws/a.txt",
      .EditDetails = {{.Index = 1, .Status = "not_found"}, {.Index = 2, .Status = "not_found"}}};
  auto out = call(R"({"action":"edit","path":"a.txt","brief":"b","edits":[{"find":"one"},{"find":"two"}]})");
  EXPECT_EQ(textOf(out), prompt::FileEditNotFoundResp("/ws/a.txt", {"one", "two"}));
  EXPECT_EQ(endPayload(ch_, 1), R"({"tool_response":)" + base::json::Quote(textOf(out)) +
                                     R"(,"err":"未找到匹配的文本","path":"/ws/a.txt","changes_made":0,"char_count":0,"edit_details":null})");
  host_->editAnswer = common::EditFileResult{.Path = "/ws/a.txt"};
  EXPECT_EQ(textOf(call(R"({"action":"edit","path":"a.txt","brief":"b","edits":[{"find":"one"}]})")),
            prompt::FileEditNotFoundResp("/ws/a.txt", {}));
  host_->editAnswer = common::EditFileResult{
      .Path = "/ws/a.txt",
      .ChangesMade = 2,
      .CharCount = 9,
      .EditDetails = {{.Index = 1, .Status = "replaced", .Count = 2}, {.Index = 2, .Status = "not_found"}}};
  EXPECT_EQ(textOf(call(R"({"action":"edit","path":"a.txt","brief":"b","edits":[{"find":"one"},{"find":"two"}]})")),
            prompt::ExecutionFileEditPartialResp("/ws/a.txt", {"two"}, *host_->editAnswer));
}

TEST_F(FileToolTest, APolicyDecidesEveryCall) {
  tool_.Access = FileAccessPolicy{.Root = ws_.path(), .WritePaths = {"memory_summary.md"}, .ReadExtensions = {".md"}};
  EXPECT_EQ(textOf(call(R"({"action":"write","path":"/etc/x","brief":"b","content":"x"})")),
            "file access: path outside memory workspace");
  EXPECT_EQ(textOf(call(R"({"action":"write","path":"other.md","brief":"b","content":"x"})")),
            "file access: write is not allowed for other.md");
  EXPECT_TRUE(ch_.Events().empty());
  call(R"({"action":"write","path":"memory_summary.md","brief":"b","content":"x"})");
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"write " + ws_.Join("memory_summary.md") + " write x"}));
}

TEST_F(FileToolTest, OnlyReadsRunInParallel) {
  EXPECT_EQ(tool_.ParallelSafe(base::Context::Background(), argsOf(R"({"action":"read","path":"a.txt"})")), std::make_pair(true, std::string()));
  EXPECT_EQ(tool_.ParallelSafe(base::Context::Background(), argsOf(R"({"action":"write","path":"a.txt","content":"x"})")),
            std::make_pair(false, std::string("file action is not read")));
  EXPECT_EQ(tool_.ParallelSafe(base::Context::Background(), argsOf(R"({"action":"read"})")),
            std::make_pair(false, std::string("file arguments invalid")));
}

TEST(ParseFileToolArguments, StoredArgumentsReplayUnchecked) {
  auto a = ParseFileToolArguments(R"({"action":"write","path":"/etc/x","content":"c","Brief":"b"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Brief, "b");
  EXPECT_EQ(a->Path, "/etc/x");
  EXPECT_FALSE(ParseFileToolArguments("[1]").has_value());
  EXPECT_FALSE(ParseFileToolArguments(R"({"edits":"nope"})").has_value());
  auto host = std::make_shared<fakeHost>();
  FileTool bare;
  bare.CtxMgr = host;
  bare.Files = host;
  EventChannel ch;
  auto out = bare.ResumeAfterAuthorization(ch, *a);
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(host->calls, (std::vector<std::string>{"write /etc/x write c"}));
}

TEST(FileToolSignature, ParametersInOrder) {
  FileTool t;
  auto f = t.Signature();
  EXPECT_EQ(f.Name, "file");
  auto params = base::record::Marshal(f.Parameters);
  ASSERT_OK(params);
  for (std::string_view key : {R"("action")", R"("path")", R"("brief")", R"("content")", R"("edits")",
                               R"("start_line")", R"("end_line")"})
    EXPECT_NE(params->find(key), std::string::npos) << key;
  EXPECT_LT(params->find(R"("action")"), params->find(R"("end_line")"));
  EXPECT_NE(params->find(R"("items":{"type":"object","properties":{"find":{"type":"string")"), std::string::npos)
      << *params;
  EXPECT_NE(params->find(R"("required":["action","path","brief"])"), std::string::npos) << *params;
}

}  // namespace
}  // namespace adk::extagent::toolpack::file
