// The execution-context adapter over a real operator and the local stores.
#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/hostops/host_operations.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/extagent/toolpack/connectors/connectors.h"
#include "quillo/core/agent/local_operator_testing.h"
#include "quillo/core/agent/local_stores.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "testsupport/full_pool.h"

namespace quillo::core::agent::testing {
namespace {

namespace common = adk::extagent::common;

// sessionHost is the least session context: the operator creates operations (and, when typed,
// runs the files family itself), the stores keep pages and the parent id.
class sessionHost : public common::LocalExecutionContextManager, public common::ContextManager {
 public:
  common::ContextManager* ContextManagerOf() override { return this; }
  sessionHost(LocalOperator* op, const base::Clock* clock, bool typed = false)
      : op_(op), typed_(typed), wiki_(clock), parent_("run-1") {}
  common::FileExecutor* Files() override { return typed_ ? &op_->Files() : nullptr; }
  common::ShellExecutor* Shell() override { return typed_ ? &op_->Shell() : nullptr; }
  common::PythonCodeExecutor* Python() override { return typed_ ? &op_->Python() : nullptr; }
  common::ClientRequestExecutor* ClientRequests() override {
    return typed_ ? &op_->ClientRequests() : nullptr;
  }
  common::ConnectorExecutor* Connectors() override { return typed_ ? &op_->Connectors() : nullptr; }
  base::Result<std::unique_ptr<common::Operation>> NewOperation(const base::Context& ctx,
                                                                const common::OperationType& kind) override {
    return op_->NewOperation(ctx, kind);
  }
  common::WikiPageStore& Wiki() override { return wiki_; }
  common::ParentIDProvider& Parent() override { return parent_; }
  std::string ClientType() override { return "desktop"; }
  void Close() override {}
  std::string GetObjectKey(const std::string& n) override { return n; }
  std::string ID() override { return "S"; }
  std::string Language() override { return "zh"; }
  std::string Mode() override { return "normal"; }
  std::string SessionID() override { return "S"; }
  std::string SourceType() override { return ""; }
  common::URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }

 private:
  LocalOperator* op_;
  bool typed_;
  LocalWikiPageStore wiki_;
  LocalParentIDProvider parent_;
};

class LocalOperatorAdapterTest : public operatorFixture {
 protected:
  LocalOperatorAdapterTest() {
    host = std::make_shared<sessionHost>(op.get(), &clock);
    adapter = *common::ExecutionContextManagerWrapper(base::Context::Background(), host);
  }
  std::shared_ptr<sessionHost> host;
  std::shared_ptr<common::ExecutionContextManager> adapter;

  // expectBashCancelsAtOnce: a command the operator holds returns cancelled as soon as its
  // context is cancelled, and its tool-call line says so.
  void expectBashCancelsAtOnce(common::ExecutionContextManager& a) {
    testsupport::Gate entered, release;
    bash->OnExec = [&](const base::Context&, const std::string&, const BashCommandOptions&) {
      entered.Open();
      release.Wait();
      return base::Result<std::optional<BashResult>>(BashResult{});
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::TaskGroup canceller{base::Context::Background()};
    canceller.Go([&, cancel = cancel] {
      entered.Wait();
      cancel();
    });
    auto got = common::Run<common::BashExecOp>(a, ctx, {.Command = "sleep 100"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::Canceled));
    release.Open();
    EXPECT_NE(sink->WaitFor("code=canceled").find("tool=bash_exec duration_ms=0 ok=false code=canceled"),
              std::string::npos);
  }
};

TEST_F(LocalOperatorAdapterTest, ExecBashThroughTheOperator) {
  bash->OnExec = [&](const base::Context&, const std::string& cmd, const BashCommandOptions&) {
    clock.Advance(std::chrono::milliseconds(42));
    if (cmd == "boom") return base::Result<std::optional<BashResult>>(BashResult{.ExitCode = 1, .Error = "  boom "});
    return base::Result<std::optional<BashResult>>(BashResult{.ExitCode = 0, .Output = "hello\n"});
  };
  auto got = common::Run<common::BashExecOp>(*adapter, WithRun("S", "run-1", "R"), {.Command = "echo hello"});
  ASSERT_OK(got);
  EXPECT_EQ(got->Output, "hello\n");
  EXPECT_EQ(got->ExitCode, 0);
  EXPECT_EQ(got->Error(), "");
  EXPECT_EQ(LogLine(1),
            "[tool-call] tool=bash_exec duration_ms=42 ok=true code=0 detail=\"\" request_id=R session_id=S tool_calls=1");
  auto m = recorder->Got();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].labels, (std::vector<std::string>{"bash_exec", "success", "none"}));
  EXPECT_EQ(m[1].labels, m[0].labels);

  auto boom = common::Run<common::BashExecOp>(*adapter, WithRun("S", "run-1", "R2"), {.Command = "boom"});
  ASSERT_OK(boom);
  EXPECT_EQ(boom->Err, "  boom ");
  EXPECT_EQ(boom->ExitCode, 1);
  EXPECT_EQ(sink->WaitFor("request_id=R2"),
            "[tool-call] tool=bash_exec duration_ms=42 ok=false code=biz_error detail=\"boom\" request_id=R2 "
            "session_id=S tool_calls=2");
}

TEST_F(LocalOperatorAdapterTest, UndecodableAnswerAndCancellation) {
  python->OnRun = [](const std::string&, const std::map<std::string, std::string>&) -> base::Result<json> {
    return json{{"output", 5}};
  };
  auto bad = common::Run<common::PythonExecSandboxOp>(*adapter, base::Context::Background(),
                                                      {.Code = "x = 1", .Brief = ""});
  ASSERT_OK(bad);
  EXPECT_TRUE(bad->Err.starts_with("操作响应解析失败: ")) << bad->Err;

  expectBashCancelsAtOnce(*adapter);
}

TEST_F(LocalOperatorAdapterTest, StoresThroughTheAdapter) {
  const base::Context bg = base::Context::Background();
  ASSERT_OK(adapter->Wiki().AddPage(bg, "a", "x"));
  EXPECT_EQ(adapter->Wiki().AddPage(bg, "a", "y"), common::ErrWikiPageConflict);
  EXPECT_EQ(adapter->Parent().GetParentID(), "run-1");
  auto pip = adapter->PipInstall(bg, {"numpy"}, true, "");
  ASSERT_FALSE(pip);
  EXPECT_EQ(pip.error().Text(), "operation pip_install not supported in local mode");
}

// windowFiles serves "a.txt" (three lines) and knows no other file.
class windowFiles : public FileOps {
 public:
  FileReadResult ReadFileDetailed(const base::Context&, const std::string& path, std::optional<int64_t> start,
                                  std::optional<int64_t> limit, bool raw) override {
    if (path != "a.txt") return {.Err = "文件不存在: " + path, .Path = path};
    const std::vector<std::string> lines = {"one", "two", "three"};
    const size_t from = start ? size_t(std::max<int64_t>(*start, 1) - 1) : 0;
    const size_t n = limit ? size_t(*limit) : lines.size();
    std::string content;
    for (size_t i = from; i < lines.size() && i < from + n; ++i) content += lines[i] + "\n";
    return {.Path = path,
            .Content = content,
            .IsTruncated = from + n < lines.size(),
            .TotalChars = 14,
            .TotalLines = 3,
            .Raw = raw};
  }
  FileWriteResult WriteFileDetailed(const base::Context&, const std::string& path, const std::string&, const std::string&) override {
    return {.Path = path};
  }
  FileEditResult EditFileDetailed(const base::Context&, const std::string& path, const std::vector<FileEdit>&) override {
    return {.Path = path};
  }
  base::Result<std::vector<DirEntry>> ListDirDetailed(const base::Context&, const std::string&, const ListDirOptions&) override {
    return std::vector<DirEntry>{};
  }
  FileDownloadResult DownloadFileDetailedContext(const base::Context&, const std::string&,
                                                 const std::string& dest) override {
    return {.Path = dest};
  }
  StatResult StatDetailed(const base::Context&, const std::string& path) override { return {.Path = path}; }
};

// withoutCount is a tool-call line without its running count.
std::string withoutCount(const std::string& line) { return line.substr(0, line.rfind(" tool_calls=")); }

TEST_F(LocalOperatorAdapterTest, TypedReadsAnswerAsOperationsDo) {
  LocalOperator files(LocalOperatorOptions{
      .Files = std::make_shared<windowFiles>(), .Telemetry = recorder, .SessionID = "S", .Clock = &clock, .Log = &log});
  auto typedAdapter =
      *common::ExecutionContextManagerWrapper(base::Context::Background(), std::make_shared<sessionHost>(&files, &clock, true));
  auto opAdapter =
      *common::ExecutionContextManagerWrapper(base::Context::Background(), std::make_shared<sessionHost>(&files, &clock));
  struct Case {
    std::string name;
    common::ReadFileParams params;
    std::string wantContent, wantErr, wantLine;
  };
  const std::vector<Case> cases = {
      {"whole file", {.Path = "a.txt"}, "one\ntwo\nthree\n", "",
       "[tool-call] tool=fs_read_file duration_ms=0 ok=true code=0 detail=\"\" request_id=R session_id=S"},
      {"a window", {.Path = "a.txt", .StartLine = 2, .LineLimit = 1}, "two\n", "",
       "[tool-call] tool=fs_read_file duration_ms=0 ok=true code=0 detail=\"\" request_id=R session_id=S"},
      {"raw", {.Path = "a.txt", .StartLine = 2, .Raw = true}, "one\ntwo\nthree\n", "",
       "[tool-call] tool=fs_read_file duration_ms=0 ok=true code=0 detail=\"\" request_id=R session_id=S"},
      {"missing", {.Path = "b.txt"}, "", "文件不存在: b.txt",
       "[tool-call] tool=fs_read_file duration_ms=0 ok=false code=biz_error detail=\"文件不存在: b.txt\" request_id=R "
       "session_id=S"},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto typed = common::Run<common::ReadFileOp>(*typedAdapter, WithRun("S", "run-1", "R"), c.params);
    auto viaOp = common::Run<common::ReadFileOp>(*opAdapter, WithRun("S", "run-1", "R"), c.params);
    ASSERT_OK(typed);
    ASSERT_OK(viaOp);
    EXPECT_EQ(typed->Content, c.wantContent);
    EXPECT_EQ(typed->Err, c.wantErr);
    EXPECT_EQ(typed->Content, viaOp->Content);
    EXPECT_EQ(typed->Err, viaOp->Err);
    EXPECT_EQ(typed->Path, viaOp->Path);
    EXPECT_EQ(typed->IsTruncated, viaOp->IsTruncated);
    EXPECT_EQ(typed->TotalChars, viaOp->TotalChars);
    EXPECT_EQ(typed->TotalLines, viaOp->TotalLines);
    EXPECT_EQ(typed->Raw, viaOp->Raw);
    auto got = sink->WaitLines(lines += 2);
    ASSERT_EQ(got.size(), lines);
    EXPECT_EQ(withoutCount(got[lines - 2]), c.wantLine) << "the typed read's line";
    EXPECT_EQ(withoutCount(got[lines - 1]), c.wantLine) << "the operation's line";
  }
  auto m = recorder->Got();
  ASSERT_EQ(m.size(), 4 * cases.size());
  EXPECT_EQ(m[0].labels, (std::vector<std::string>{"fs_read_file", "success", "none"}));
  EXPECT_EQ(m[m.size() - 4].labels, (std::vector<std::string>{"fs_read_file", "failure", "business"}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = common::Run<common::ReadFileOp>(*typedAdapter, ctx, {.Path = "a.txt"});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));
  EXPECT_NE(sink->WaitFor("code=canceled").find("tool=fs_read_file duration_ms=0 ok=false code=canceled"),
            std::string::npos);
  (void)files.Close();
  auto closed =
      common::Run<common::ReadFileOp>(*typedAdapter, base::Context::Background(), {.Path = "a.txt"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "operator is closed");
}

// familyFiles answers every file operation with members set, and refuses to list "locked".
class familyFiles : public FileOps {
 public:
  FileReadResult ReadFileDetailed(const base::Context&, const std::string& path, std::optional<int64_t>,
                                  std::optional<int64_t>, bool) override {
    return {.Path = path, .Content = "x"};
  }
  FileWriteResult WriteFileDetailed(const base::Context&, const std::string& path, const std::string& content, const std::string& mode) override {
    if (mode == "bad") return {.Err = "不支持的写入模式: bad", .Path = path};
    return {.Path = path, .TotalChars = int64_t(content.size()), .TotalLines = 2};
  }
  FileEditResult EditFileDetailed(const base::Context&, const std::string& path, const std::vector<FileEdit>& edits) override {
    FileEditResult r{.Path = path, .ChangesMade = int64_t(edits.size()), .LineDelta = -1, .CharDelta = 3,
                     .LineCount = 9, .CharCount = 40};
    for (size_t i = 0; i < edits.size(); ++i) {
      r.EditDetails.push_back({.Index = int64_t(i), .Status = edits[i].All ? "all" : "one", .Count = 1,
                               .Summary = edits[i].Find + "->" + edits[i].Replace});
    }
    return r;
  }
  base::Result<std::vector<DirEntry>> ListDirDetailed(const base::Context&, const std::string& path, const ListDirOptions& o) override {
    if (path == "locked") return std::unexpected(base::Errorf("open locked: %w", base::ErrPermission));
    const base::Time t = base::Time(std::chrono::milliseconds(1740816550750));  // 2025-03-01T08:09:10.750Z
    return std::vector<DirEntry>{{.Name = o.Pattern + "-" + o.SortBy, .IsDir = true, .Size = 0, .ModTime = t},
                                 {.Name = "b.txt", .Size = 12, .ModTime = t}};
  }
  FileDownloadResult DownloadFileDetailedContext(const base::Context&, const std::string& url,
                                                 const std::string& dest) override {
    if (url.empty()) return {.Err = "url is required", .Path = dest};
    return {.Path = dest, .Size = 512};
  }
  StatResult StatDetailed(const base::Context&, const std::string& path) override {
    if (path == "locked") return {.Err = "stat locked: permission denied", .Path = path};
    if (path != "b.txt") return {.Path = path};
    return {.Exists = true, .Path = "/w/b.txt", .Size = 12, .ModTime = "2025-03-01T16:09:10+08:00"};
  }
};

// The files family answers the same records, lines and metrics typed as through operations.
TEST_F(LocalOperatorAdapterTest, TypedFileFamilyAnswersAsOperationsDo) {
  LocalOperator files(LocalOperatorOptions{
      .Files = std::make_shared<familyFiles>(), .Telemetry = recorder, .SessionID = "S", .Clock = &clock, .Log = &log});
  auto typedAdapter =
      *common::ExecutionContextManagerWrapper(base::Context::Background(), std::make_shared<sessionHost>(&files, &clock, true));
  auto opAdapter =
      *common::ExecutionContextManagerWrapper(base::Context::Background(), std::make_shared<sessionHost>(&files, &clock));
  const base::Context ctx = WithRun("S", "run-1", "R");
  auto encoded = [](const auto& got) -> std::string {
    if (!got) return "error: " + got.error().Text();
    return base::record::Marshal(*got).value();
  };
  struct Case {
    std::string name;
    std::function<std::string(common::ExecutionContextManager&)> call;
    std::string wantLine;
  };
  const std::vector<Case> cases = {
      {"write",
       [&](auto& a) {
         return encoded(common::Run<common::WriteFileOp>(
             a, ctx, {.Path = "w.txt", .Content = "hello", .Mode = "overwrite"}));
       },
       "[tool-call] tool=fs_write_file duration_ms=0 ok=true code=0 detail=\"\""},
      {"write refused",
       [&](auto& a) {
         return encoded(common::Run<common::WriteFileOp>(a, ctx, {.Path = "w.txt", .Mode = "bad"}));
       },
       "[tool-call] tool=fs_write_file duration_ms=0 ok=false code=biz_error detail=\"不支持的写入模式: "
       "bad\""},
      {"edit",
       [&](auto& a) {
         return encoded(common::Run<common::EditFileOp>(
             a, ctx,
             {.Path = "e.txt",
              .Edits = {{.Find = "a", .Replace = "b"}, {.Find = "c", .Replace = "", .All = true}}}));
       },
       "[tool-call] tool=fs_edit_file duration_ms=0 ok=true code=0 detail=\"\""},
      {"list",
       [&](auto& a) {
         return encoded(
             common::Run<common::ListDirOp>(a, ctx, {.Path = ".", .Pattern = "*.txt", .SortBy = "name"}));
       },
       "[tool-call] tool=fs_list_dir duration_ms=0 ok=true code=0 detail=\"\""},
      {"list refused",
       [&](auto& a) { return encoded(common::Run<common::ListDirOp>(a, ctx, {.Path = "locked"})); },
       "[tool-call] tool=fs_list_dir duration_ms=0 ok=false code=permission detail=\"open locked: permission "
       "denied\""},
      {"download",
       [&](auto& a) {
         return encoded(common::Run<common::DownloadFileOp>(a, ctx, {.URL = "http://h/x", .Path = "x.bin"}));
       },
       "[tool-call] tool=fs_download_file duration_ms=0 ok=true code=0 detail=\"\""},
      {"download refused",
       [&](auto& a) { return encoded(common::Run<common::DownloadFileOp>(a, ctx, {.Path = "x.bin"})); },
       "[tool-call] tool=fs_download_file duration_ms=0 ok=false code=biz_error detail=\"url is required\""},
      {"stat", [&](auto& a) { return encoded(common::Run<common::StatOp>(a, ctx, {.Path = "b.txt"})); },
       "[tool-call] tool=fs_stat duration_ms=0 ok=true code=0 detail=\"\""},
      {"stat of nothing",
       [&](auto& a) { return encoded(common::Run<common::StatOp>(a, ctx, {.Path = "none.txt"})); },
       "[tool-call] tool=fs_stat duration_ms=0 ok=true code=0 detail=\"\""},
      {"stat fails",
       [&](auto& a) { return encoded(common::Run<common::StatOp>(a, ctx, {.Path = "locked"})); },
       "[tool-call] tool=fs_stat duration_ms=0 ok=false code=biz_error detail=\"stat locked: permission "
       "denied\""},
      {"stat without a path",
       [&](auto& a) { return encoded(common::Run<common::StatOp>(a, ctx, {.Path = " "})); },
       "[tool-call] tool=fs_stat duration_ms=0 ok=false code=biz_error detail=\"fs_stat requires a non-empty "
       "path\""},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string typed = c.call(*typedAdapter);
    const std::string viaOp = c.call(*opAdapter);
    EXPECT_EQ(typed, viaOp);
    EXPECT_EQ(typed.find("error: "), std::string::npos) << typed;
    auto got = sink->WaitLines(lines += 2);
    ASSERT_EQ(got.size(), lines);
    EXPECT_EQ(withoutCount(got[lines - 2]), c.wantLine + " request_id=R session_id=S") << "the typed call's line";
    EXPECT_EQ(withoutCount(got[lines - 1]), c.wantLine + " request_id=R session_id=S") << "the operation's line";
  }
  auto m = recorder->Got();
  ASSERT_EQ(m.size(), 4 * cases.size());
  for (size_t i = 0; i < m.size(); i += 4) EXPECT_EQ(m[i].labels, m[i + 2].labels) << m[i].labels[0];
  EXPECT_NE(encoded(common::Run<common::ListDirOp>(*typedAdapter, ctx, {.Path = "."}))
                .find("\"mod_time\":\"2025-03-01T08:09:10Z\""),
            std::string::npos);
  auto st = common::Run<common::StatOp>(*typedAdapter, ctx, {.Path = "b.txt"});
  ASSERT_OK(st);
  EXPECT_EQ(encoded(st), "{\"err\":\"\",\"path\":\"/w/b.txt\",\"exists\":true,\"size\":12,\"is_dir\":false,"
                         "\"mod_time\":\"2025-03-01T16:09:10+08:00\"}");
}

// The shell, Python and client-request families answer the same records, lines and metrics typed
// as through operations, and a typed call still ends with its context.
TEST_F(LocalOperatorAdapterTest, TypedShellPythonAndApprovalAnswerAsOperationsDo) {
  auto typedAdapter = *common::ExecutionContextManagerWrapper(
      base::Context::Background(), std::make_shared<sessionHost>(op.get(), &clock, true));
  bash->OnExec = [&](const base::Context&, const std::string& cmd, const BashCommandOptions&) {
    if (cmd == "boom")
      return base::Result<std::optional<BashResult>>(BashResult{.ExitCode = 1, .Error = " boom "});
    if (cmd == "gone")
      return base::Result<std::optional<BashResult>>(std::unexpected(base::New("runner gone")));
    if (cmd == "stuck") {
      return base::Result<std::optional<BashResult>>(BashResult{
          .ExitCode = -1, .Output = "partial", .Error = "stuck", .Status = "termination_unconfirmed"});
    }
    return base::Result<std::optional<BashResult>>(BashResult{.ExitCode = 0,
                                                              .Output = "ran " + cmd,
                                                              .PersistedFilePath = "/w/out.txt",
                                                              .PersistedFileSize = 9,
                                                              .BackgroundPID = 77});
  };
  bash->OnSandbox = [](const SandboxBashParams& p) {
    if (p.Command != "make") return common::SandboxBashResult{.Err = "sandbox refused", .ExitCode = 1};
    return common::SandboxBashResult{.Output = p.Command + " for " + p.Brief + (p.RunInBackground ? " in the background" : ""),
                                     .Cwd = "/w",
                                     .BackgroundPID = 78};
  };
  python->OnRun = [](const std::string& code,
                     const std::map<std::string, std::string>&) -> base::Result<json> {
    if (code == "fail") return std::unexpected(base::New("worker died"));
    return json{{"output", "printed " + code}, {"err", ""}, {"images", json::array({"i.png"})}};
  };
  const base::Context ctx = WithRun("S", "run-1", "R");
  auto encoded = [](const auto& got) -> std::string {
    if (!got) return "error: " + got.error().Text();
    return base::record::Marshal(*got).value();
  };
  struct Case {
    std::string name;
    std::function<std::string(common::ExecutionContextManager&)> call;
    std::string wantLine;
    size_t logged = 1;  // lines a call writes, its tool-call line the last
  };
  const std::vector<Case> cases = {
      {"bash",
       [&](auto& a) {
         return encoded(common::Run<common::BashExecOp>(a, ctx, {.Command = "ls", .RunInBackground = true}));
       },
       "tool=bash_exec duration_ms=0 ok=true code=0 detail=\"\""},
      {"bash fails",
       [&](auto& a) { return encoded(common::Run<common::BashExecOp>(a, ctx, {.Command = "boom"})); },
       "tool=bash_exec duration_ms=0 ok=false code=biz_error detail=\"boom\""},
      {"runner fails",
       [&](auto& a) { return encoded(common::Run<common::BashExecOp>(a, ctx, {.Command = "gone"})); },
       "tool=bash_exec duration_ms=0 ok=false code=other detail=\"runner gone\""},
      {"end unconfirmed",
       [&](auto& a) { return encoded(common::Run<common::BashExecOp>(a, ctx, {.Command = "stuck"})); },
       "tool=bash_exec duration_ms=0 ok=false code=other detail=\"stuck\""},
      {"sandboxed",
       [&](auto& a) { return encoded(common::Run<common::BashExecSandboxOp>(a, ctx, {.Command = "ls"})); },
       "tool=bash_exec_sandbox duration_ms=0 ok=false code=biz_error detail=\"sandbox refused\""},
      {"sandboxed in the background",
       [&](auto& a) {
         return encoded(common::Run<common::BashExecSandboxOp>(
             a, ctx, {.Command = "make", .Brief = "build", .RunInBackground = true}));
       },
       "tool=bash_exec_sandbox duration_ms=0 ok=true code=0 detail=\"\""},
      {"await",
       [&](auto& a) {
         return encoded(
             common::Run<common::AwaitProcessOp>(a, ctx, {.TaskID = 7, .Timeout = 5, .MaxTokens = 10}));
       },
       "tool=await_process duration_ms=0 ok=true code=0 detail=\"\""},
      {"await out of range",
       [&](auto& a) {
         return encoded(common::Run<common::AwaitProcessOp>(a, ctx, {.TaskID = 7, .Timeout = 90}));
       },
       "tool=await_process duration_ms=0 ok=true code=0 detail=\"\""},
      {"await budget",
       [&](auto& a) {
         return encoded(
             common::Run<common::AwaitProcessOp>(a, ctx, {.TaskID = 7, .Timeout = 5, .MaxTokens = -1}));
       },
       "tool=await_process duration_ms=0 ok=false code=biz_error detail=\"await_process: max_tokens "
       "不能为负数\""},
      {"approval without a client",
       [&](auto& a) {
         return encoded(common::Run<common::BashAuthOp>(a, ctx, {.Type = "write", .Command = "rm x"}));
       },
       "tool=bash_auth duration_ms=0 ok=true code=0 detail=\"\"", 2},
      {"python",
       [&](auto& a) {
         return encoded(common::Run<common::JupyterExecOp>(a, ctx, {.Code = "print(1)", .Brief = "brief"}));
       },
       "tool=jupyter_exec duration_ms=0 ok=true code=0 detail=\"\""},
      {"python without code",
       [&](auto& a) {
         return encoded(common::Run<common::JupyterExecOp>(a, ctx, {.Code = "", .Brief = ""}));
       },
       "tool=jupyter_exec duration_ms=0 ok=false code=biz_error detail=\"code is required\""},
      {"python fails",
       [&](auto& a) {
         return encoded(common::Run<common::JupyterExecOp>(a, ctx, {.Code = "fail", .Brief = ""}));
       },
       "tool=jupyter_exec duration_ms=0 ok=false code=other detail=\"worker died\""},
      {"managed python",
       [&](auto& a) {
         return encoded(common::Run<common::PythonExecSandboxOp>(a, ctx, {.Code = "x = 1", .Brief = ""}));
       },
       "tool=python_exec_sandbox duration_ms=0 ok=true code=0 detail=\"\""},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string typed = c.call(*typedAdapter);
    auto got = sink->WaitLines(lines += c.logged);
    ASSERT_EQ(got.size(), lines);
    const std::string typedLine = withoutCount(got[lines - 1]);
    const std::string viaOp = c.call(*adapter);
    got = sink->WaitLines(lines += c.logged);
    ASSERT_EQ(got.size(), lines);
    EXPECT_EQ(typed, viaOp);
    EXPECT_EQ(typed.find("error: "), std::string::npos) << typed;
    EXPECT_EQ(typedLine, "[tool-call] " + c.wantLine + " request_id=R session_id=S")
        << "the typed call's line";
    EXPECT_EQ(withoutCount(got[lines - 1]), typedLine) << "the operation's line";
  }
  auto m = recorder->Got();
  ASSERT_EQ(m.size(), 4 * cases.size());
  for (size_t i = 0; i < m.size(); i += 4) EXPECT_EQ(m[i].labels, m[i + 2].labels) << m[i].labels[0];
  auto sandboxed = common::Run<common::BashExecSandboxOp>(
      *typedAdapter, ctx, {.Command = "make", .Brief = "build", .RunInBackground = true});
  ASSERT_OK(sandboxed);
  EXPECT_EQ(sandboxed->Output, "make for build in the background");
  EXPECT_EQ(sandboxed->BackgroundPID, 78);

  expectBashCancelsAtOnce(*typedAdapter);
}

// A typed operation that runs on a task of its own is not held up by a full pool: with no thread
// free for it the caller runs it, instead of waiting for a task queued behind the pool's.
TEST_F(LocalOperatorAdapterTest, ATypedOperationOnAFullPoolRunsOnItsCaller) {
  std::thread::id ranOn;
  Rebuild([&](LocalOperatorOptions& o) {
    o.BashAuthTimeout = std::chrono::seconds(5);
    o.BashAuth = [&](const base::Context&, const std::string&,
                     const protocol::BashAuthRequest&) -> base::Result<bool> {
      ranOn = std::this_thread::get_id();
      return true;
    };
  });
  auto typedAdapter = *common::ExecutionContextManagerWrapper(
      base::Context::Background(), std::make_shared<sessionHost>(op.get(), &clock, true));
  testsupport::FullTaskPool full;
  auto got = common::Run<common::BashAuthOp>(*typedAdapter, WithRun("S", "run-1", "R"),
                                             {.Type = "write", .Command = "rm x"});
  ASSERT_OK(got);
  EXPECT_TRUE(got->Granted);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// A wait the process manager fails names its task by number to the tool, and by its text in the
// operation's map, as that map always named it.
TEST_F(LocalOperatorAdapterTest, AFailedWaitReachesTheToolWithItsTask) {
  auto typedAdapter = *common::ExecutionContextManagerWrapper(
      base::Context::Background(), std::make_shared<sessionHost>(op.get(), &clock, true));
  processes->Fail = base::New("process table gone");
  auto got = common::Run<common::AwaitProcessOp>(*typedAdapter, WithRun("S", "run-1", "R"),
                                                 {.TaskID = 7, .Timeout = 5});
  ASSERT_OK(got);
  EXPECT_EQ(got->Err, "process table gone");
  EXPECT_EQ(got->Status, "error");
  EXPECT_EQ(got->Output, "");
  EXPECT_EQ(got->TaskID, 7);
  EXPECT_EQ(withoutCount(LogLine(1)), "[tool-call] tool=await_process duration_ms=0 ok=false code=other "
                                      "detail=\"process table gone\" request_id=R session_id=S");
  EXPECT_EQ(Map("await_process", OpValue(json{{"task_id", 7}, {"timeout", 5}})),
            (json{{"err", "process table gone"}, {"status", "error"}, {"output", ""}, {"task_id", "7"}}));
}

// calendarRouter answers every connector call with one text and notes the calls.
class calendarRouter : public ConnectorRouter {
 public:
  std::vector<RouteInput> Calls;
  base::Result<CallToolResult> Route(const base::Context&, const RouteInput& in) override {
    Calls.push_back(in);
    return connectors::TextResult("created");
  }
  base::Result<std::string> ProcessResult(const std::string&, const CallToolResult& r,
                                          const std::string&) override {
    return r.Content[0].Text;
  }
  std::string MetricCategory(const std::string&) override { return ""; }
};

// calendarTable knows the local connector "calendar" and every tool of it.
struct calendarTable : MacConnectorTable {
  bool Loaded() override { return true; }
  bool IsLocalConnector(const std::string& name) override { return name == "calendar"; }
  base::Error Validate(const std::string&, const std::string&, const Json&) override { return {}; }
};

// The connector tool over the real operator: its approval card, a resumed call and full access.
class ConnectorToolOverTheOperatorTest : public operatorFixture {
 protected:
  ConnectorToolOverTheOperatorTest() {
    Rebuild([this](LocalOperatorOptions& o) {
      o.Connectors = router;
      o.MacConnectors = std::make_shared<calendarTable>();
      o.ConnectorResolve = [](const base::Context&, const std::string&,
                              const std::string& id) -> base::Result<protocol::ResolvedConnector> {
        return protocol::ResolvedConnector{id, "calendar", "official", "local", "", R"({"a":1})"};
      };
    });
    host = std::make_shared<sessionHost>(op.get(), &clock, true);
    auto mgr = *common::ExecutionContextManagerWrapper(base::Context::Background(), host);
    tool.CtxMgr = adk::extagent::toolpack::connectors::ContextOf(mgr);
    tool.Connectors = common::FamilyOf<common::ConnectorExecutor>(mgr);
    state.CurrentParentID = "p";
    tool.State = &state;
  }
  struct called {
    std::string text;
    base::Error err;
    std::vector<json> events;  // each event's payload or full content
  };
  template <class F>
  called run(F&& f) {
    adk::extagent::testing::EventChannel ch;
    auto out = f(ch);
    called r{adk::extagent::toolpack::cards::testing::TextOf(out), out.Err, {}};
    for (const auto& line : adk::extagent::toolpack::cards::testing::Described(ch)) {
      const size_t brace = line.find('{');
      r.events.push_back(brace == std::string::npos ? json(line)
                                                    : base::json::Parse(line.substr(brace)).value());
    }
    return r;
  }
  called call(std::string_view args) {
    return run([&](auto& ch) { return tool.Call(ch, adk::extagent::toolpack::cards::testing::Args(args)); });
  }

  std::shared_ptr<calendarRouter> router = std::make_shared<calendarRouter>();
  std::shared_ptr<sessionHost> host;
  adk::extagent::toolpack::connectors::ConnectorExecTool tool;
  common::SharedState state;
};

TEST_F(ConnectorToolOverTheOperatorTest, ALocalWriteWaitsForTheUserAndRunsOnceApproved) {
  const std::string args =
      R"({"brief":"b","action":"call","id":"c1","tool":"create_event","arguments":{"title":"t"}})";
  called card = call(args);
  EXPECT_EQ(card.text, "操作未执行，等待用户授权中");
  EXPECT_TRUE(base::Is(card.err, rer_over::ollmagent::agents::ErrAgentTurnFinish));
  EXPECT_TRUE(router->Calls.empty());
  ASSERT_EQ(card.events.size(), 2u);
  const json start = card.events[0];
  EXPECT_EQ(start["type"], "write");
  EXPECT_EQ(start["brief"], "b\ncalendar / create_event\n{\"title\":\"t\"}");
  auto request = base::record::Decode<ConnectorWriteRequest>(base::json::Marshal(start["connector_write"]));
  ASSERT_OK(request);
  EXPECT_EQ(request->ID, "c1");
  EXPECT_EQ(request->Name, "calendar");
  EXPECT_EQ(request->Tool, "create_event");
  EXPECT_EQ(request->ArgumentsHash,
            adk::runtime::desktop::NewConnectorWriteRequest("c1", "calendar", "create_event", json{{"title", "t"}})->ArgumentsHash);

  // The next turn resumes the recorded call with the card's request.
  auto [recorded, complete] = adk::extagent::toolpack::connectors::ParseConnectorExecArguments(args);
  ASSERT_TRUE(complete);
  called resumed =
      run([&](auto& ch) { return tool.ResumeAfterAuthorization(ch, recorded, *request, "call-1"); });
  EXPECT_FALSE(resumed.err);
  EXPECT_EQ(resumed.text, R"({"content":"created","isError":false})");
  ASSERT_EQ(router->Calls.size(), 1u);
  EXPECT_EQ(router->Calls[0].Arguments, R"({"title":"t"})");
  ASSERT_EQ(resumed.events.size(), 2u);
  EXPECT_EQ(resumed.events[1]["tool_call_id"], "call-1");
  EXPECT_EQ(resumed.events[1]["tool_response"], resumed.text);
  EXPECT_EQ(resumed.events[1]["ok"], true);

  // The approval of that call lets no other call run.
  auto [changed, ok] = adk::extagent::toolpack::connectors::ParseConnectorExecArguments(
      R"({"brief":"b","action":"call","id":"c1","tool":"create_event","arguments":{"title":"u"}})");
  ASSERT_TRUE(ok);
  called stale =
      run([&](auto& ch) { return tool.ResumeAfterAuthorization(ch, changed, *request, "call-2"); });
  EXPECT_EQ(stale.text, "连接器状态或参数已变化，请重新操作");
  EXPECT_EQ(stale.events[1]["ok"], false);
  EXPECT_EQ(router->Calls.size(), 1u);

  // Under full access the write runs at once, without a card.
  state.EffectivePermissionMode = "full_access";
  called direct = call(args);
  EXPECT_FALSE(direct.err);
  EXPECT_EQ(direct.events[0]["tool_name"], "create_event");
  EXPECT_FALSE(direct.events[1].contains("tool_call_id"));
  EXPECT_EQ(router->Calls.size(), 2u);
}

}  // namespace
}  // namespace quillo::core::agent::testing
