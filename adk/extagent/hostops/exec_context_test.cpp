#include "adk/extagent/hostops/exec_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/test_fakes.h"
#include "adk/runtime/desktop/glue.h"
#include "base/json.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::extagent::common {
namespace {

using json = nlohmann::json;

// scriptedHost answers every operation with the value (or error) the test set for its kind, and
// keeps the payloads it was given.
class scriptedHost : public LocalExecutionContextManager,
                     public ContextManager,
                     public WikiPageStore,
                     public ParentIDProvider {
 public:
  ContextManager* ContextManagerOf() override { return this; }
  WikiPageStore& Wiki() override { return *this; }
  ParentIDProvider& Parent() override { return *this; }
  struct sent {
    std::string kind;
    OpValue start, end;
  };
  std::map<std::string, base::Result<OpValue>> Answers;
  std::vector<sent> Sent;

  base::Result<std::unique_ptr<Operation>> NewOperation(const base::Context&, const OperationType& kind) override {
    if (kind == "pip_install") return std::unexpected(base::Errorf("operation %s not supported in local mode", kind));
    return std::unique_ptr<Operation>(std::make_unique<op>(this, kind));
  }
  base::Error AddPage(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<PageListing> ListPages(const base::Context&) override { return PageListing{}; }
  base::Error PatchPage(const base::Context&, const std::string&, const std::string&, const std::string&,
                        const std::vector<bool>&) override {
    return {};
  }
  base::Result<PageContent> ReadPage(const base::Context&, const std::string& path, const std::vector<bool>&) override {
    return PageContent{.Content = "page " + path};
  }
  base::Result<PageContent> RemovePage(const base::Context&, const std::string&) override { return PageContent{}; }
  base::Result<std::vector<PageMeta>> SearchPages(const base::Context&, const std::string&, int64_t) override {
    return std::vector<PageMeta>{};
  }
  std::string GetParentID() override { return "parent-9"; }
  std::string ClientType() override { return "desktop"; }
  void Close() override {}
  std::string GetObjectKey(const std::string& n) override { return "key/" + n; }
  std::string ID() override { return "id"; }
  std::string Language() override { return "zh"; }
  std::string Mode() override { return "normal"; }
  std::string SessionID() override { return "S"; }
  std::string SourceType() override { return ""; }
  URLContents URLFetch(const base::Context&, const std::vector<std::string>& urls) override {
    URLContents out;
    for (const auto& u : urls) out.push_back(std::make_shared<URLContent>(URLContent{.URL = u, .Success = true}));
    return out;
  }

 private:
  class future : public Future {
   public:
    explicit future(base::Result<OpValue> v) : v_(std::move(v)) {}
    base::Result<OpValue> Result() override { return v_; }

   private:
    base::Result<OpValue> v_;
  };
  class op : public Operation {
   public:
    op(scriptedHost* h, std::string kind) : h_(h), kind_(std::move(kind)) {}
    base::Error Content(const OpValue&) override { return {}; }
    base::Error Start(const OpValue& p) override {
      start_ = p;
      return {};
    }
    base::Result<std::shared_ptr<Future>> End(const OpValue& p) override {
      h_->Sent.push_back({kind_, start_, p});
      auto it = h_->Answers.find(kind_);
      base::Result<OpValue> v = it == h_->Answers.end() ? base::Result<OpValue>(OpValue()) : it->second;
      return std::shared_ptr<Future>(std::make_shared<future>(v));
    }

   private:
    scriptedHost* h_;
    std::string kind_;
    OpValue start_;
  };
};

class ExecContextAdapterTest : public ::testing::Test {
 protected:
  ExecContextAdapterTest() {
    auto made = ExecutionContextManagerWrapper(base::Context::Background(), host);
    EXPECT_TRUE(made.has_value());
    if (made) adapter = *made;
  }
  std::shared_ptr<scriptedHost> host = std::make_shared<scriptedHost>();
  std::shared_ptr<ExecutionContextManager> adapter;
  const base::Context bg = base::Context::Background();
};

class hostWithoutManager : public LocalExecutionContextManager, public WikiPageStore, public ParentIDProvider {
 public:
  WikiPageStore& Wiki() override { return *this; }
  ParentIDProvider& Parent() override { return *this; }
  base::Result<std::unique_ptr<Operation>> NewOperation(const base::Context&, const OperationType&) override {
    return std::unexpected(base::New("no"));
  }
  base::Error AddPage(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<PageListing> ListPages(const base::Context&) override { return PageListing{}; }
  base::Error PatchPage(const base::Context&, const std::string&, const std::string&, const std::string&,
                        const std::vector<bool>&) override {
    return {};
  }
  base::Result<PageContent> ReadPage(const base::Context&, const std::string&, const std::vector<bool>&) override {
    return PageContent{};
  }
  base::Result<PageContent> RemovePage(const base::Context&, const std::string&) override { return PageContent{}; }
  base::Result<std::vector<PageMeta>> SearchPages(const base::Context&, const std::string&, int64_t) override {
    return std::vector<PageMeta>{};
  }
  std::string GetParentID() override { return ""; }
};

TEST_F(ExecContextAdapterTest, WrapperNeedsAContextManager) {
  for (auto h : {std::shared_ptr<LocalExecutionContextManager>(), std::shared_ptr<LocalExecutionContextManager>(
                                                                      std::make_shared<hostWithoutManager>())}) {
    auto made = ExecutionContextManagerWrapper(bg, h);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "harness: host must provide runtime.ContextManager");
  }
  EXPECT_FALSE(adapter->Sandbox().SandboxStatus(bg));
  EXPECT_EQ(adapter->Manager().Capabilities().ProjectInsights, nullptr);
  EXPECT_EQ(adapter->Parent().GetParentID(), "parent-9");
  EXPECT_EQ(adapter->Wiki().ReadPage(bg, "a", {})->Content, "page a");
  EXPECT_EQ(adapter->Manager().SessionID(), "S");
}

// hostWithFiles runs the files family itself; the other families go through its operations.
class hostWithFiles final : public scriptedHost {
 public:
  FileExecutor* Files() override { return &files; }
  testing::FakeFiles files;
};

TEST(ExecContextFamiliesTest, AFamilyRunsOnTheHostsExecutorAndTheOthersThroughItsOperations) {
  const base::Context bg = base::Context::Background();
  auto host = std::make_shared<hostWithFiles>();
  host->files.On<StatOp>([](const base::Context&, const StatParams& p) {
    StatResult r;
    r.Path = p.Path;
    r.Exists = true;
    return base::Result<StatResult>(r);
  });
  auto adapter = ExecutionContextManagerWrapper(bg, host);
  ASSERT_OK(adapter);

  auto st = common::Run<common::StatOp>(*(*adapter), bg, {.Path = "/a"});
  ASSERT_OK(st);
  EXPECT_EQ(st->Path, "/a");
  EXPECT_TRUE(st->Exists);
  base::Result<ReadFileResult> read;
  const std::string log = testsupport::CaptureLog(
      [&] { read = common::Run<common::ReadFileOp>(*(*adapter), bg, {.Path = "/b"}); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "fs_read_file not faked");
  EXPECT_NE(log.find("Result(fs_read_file) failed"), std::string::npos) << log;
  EXPECT_EQ(host->files.Calls(), (std::vector<std::string>{"fs_stat", "fs_read_file"}));
  EXPECT_TRUE(host->Sent.empty()) << "the files family never reaches the host's operations";

  ASSERT_OK(common::Run<common::BashExecOp>(*(*adapter), bg, {.Command = "ls"}));
  ASSERT_EQ(host->Sent.size(), 1u);
  EXPECT_EQ(host->Sent[0].kind, "bash_exec");

  // A tool holds the family it runs, and with it the manager.
  std::shared_ptr<ShellExecutor> shell = FamilyOf<ShellExecutor>(*adapter);
  std::weak_ptr<ExecutionContextManager> manager = *adapter;
  *adapter = nullptr;
  ASSERT_FALSE(manager.expired());
  ASSERT_OK(common::Run<BashExecSandboxOp>(*shell, bg, {.Command = "pwd"}));
  ASSERT_EQ(host->Sent.size(), 2u);
  EXPECT_EQ(host->Sent[1].kind, "bash_exec_sandbox");
  shell.reset();
  EXPECT_TRUE(manager.expired());
  EXPECT_EQ(FamilyOf<FileExecutor>(nullptr), nullptr);
}

TEST_F(ExecContextAdapterTest, PayloadsSent) {
  ASSERT_OK(common::Run<common::ReadFileOp>(*adapter, bg, {.Path = "/a"}));
  ASSERT_OK(common::Run<common::ReadFileOp>(*adapter, bg, {.Path = "/b", .StartLine = 0, .Raw = true}));
  ASSERT_OK(common::Run<common::WriteFileOp>(*adapter, bg, {.Path = "/c", .Content = "x", .Mode = "append"}));
  ASSERT_OK(common::Run<common::AwaitProcessOp>(*adapter, bg, {.TaskID = 7, .Timeout = 30}));
  ASSERT_OK(common::Run<common::BashExecOp>(*adapter, bg, {.Command = "ls", .Brief = "list"}));
  ASSERT_OK(common::Run<common::EditFileOp>(*adapter, bg, {.Path = "/d", .Edits = {{"a", "b", true}}}));
  ASSERT_EQ(host->Sent.size(), 6u);
  EXPECT_EQ(host->Sent[0].start.ToJSON(), (json{{"path", "/a"}}));
  EXPECT_EQ(host->Sent[1].start.ToJSON(), (json{{"path", "/b"}, {"start_line", 0}, {"raw", true}}));
  EXPECT_EQ(host->Sent[2].start.ToJSON(), (json{{"path", "/c"}, {"content", "x"}, {"mode", "append"}}));
  EXPECT_EQ(host->Sent[2].end.ToJSON(), host->Sent[2].start.ToJSON());
  EXPECT_TRUE(host->Sent[0].end.IsNone());
  EXPECT_EQ(host->Sent[3].start.ToJSON(), (json{{"task_id", 7}, {"timeout", 30}, {"max_tokens", 0}, {"terminate", false}}));
  ASSERT_NE(RecordIn<BashExecParams>(host->Sent[4].start), nullptr);
  EXPECT_EQ(host->Sent[4].start.ToJSON(), (json{{"command", "ls"}, {"brief", "list"}}));
  EXPECT_EQ(host->Sent[5].start.ToJSON(), (json{{"path", "/d"}, {"edits", {{{"find", "a"}, {"replace", "b"}, {"all", true}}}}}));
}

TEST_F(ExecContextAdapterTest, PipInstallRefusedInLocalMode) {
  base::Result<PipInstallResult> got;
  const std::string log = testsupport::CaptureLog([&] { got = adapter->PipInstall(bg, {"numpy"}, false, ""); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "operation pip_install not supported in local mode");
  EXPECT_NE(log.find("NewOperation(pip_install) failed"), std::string::npos) << log;
}

TEST_F(ExecContextAdapterTest, AnswersAndTheirFailures) {
  // No answer is a failure of the work, not an exit code 0.
  base::Result<SandboxBashResult> none;
  const std::string log = testsupport::CaptureLog(
      [&] { none = common::Run<common::BashExecOp>(*adapter, bg, {.Command = "ls"}); });
  ASSERT_OK(none);
  EXPECT_EQ(none->ExitCode, -1);
  EXPECT_EQ(none->Err, "操作响应为空");
  EXPECT_NE(log.find("parseResult raw is nil"), std::string::npos) << log;

  host->Answers["bash_exec"] = OpValue(json{{"exit_code", "0"}, {"output", "x"}});
  auto bad = common::Run<common::BashExecOp>(*adapter, bg, {.Command = "ls"});
  ASSERT_OK(bad);
  EXPECT_EQ(bad->Err,
            "操作响应解析失败: decode SandboxBashResult.exit_code: want an integer, got a string, 响应: {\"exit_code\":\"0\",\"output\":\"x\"}");
  EXPECT_EQ(bad->Output, "");

  host->Answers["fs_read_file"] = OpValue(json{{"content", 5}});
  auto raw = common::Run<common::ReadFileOp>(*adapter, bg, {.Path = "/r", .Raw = true});
  ASSERT_OK(raw);
  EXPECT_EQ(raw->Err, "操作响应解析失败: decode ReadFileResult.content: want a string, got a number（path=/r）");
  EXPECT_EQ(raw->Path, "/r");

  host->Answers["fs_list_dir"] = OpValue(json{{"err", "denied"},
                                              {"files", {{{"name", "a"}, {"size", 3}, {"mod_time", "2025-03-01T08:09:10Z"},
                                                          {"is_directory", true}}}}});
  auto listed = common::Run<common::ListDirOp>(*adapter, bg, {.Path = "/"});
  ASSERT_OK(listed);
  EXPECT_EQ(listed->Error(), "denied");
  ASSERT_EQ(listed->Files.size(), 1u);
  EXPECT_TRUE(listed->Files[0].IsDirectory);
  EXPECT_EQ(listed->Files[0].Size, 3);

  host->Answers["bash_exec_sandbox"] = RecordValue(SandboxBashResult{"refused", 1, "", "/w"});
  auto sandboxed = common::Run<common::BashExecSandboxOp>(*adapter, bg, {.Command = "rm"});
  ASSERT_OK(sandboxed);
  EXPECT_EQ(sandboxed->Err, "refused");
  EXPECT_EQ(sandboxed->Cwd, "/w");

  host->Answers["jupyter_exec"] = std::unexpected(base::Canceled);
  EXPECT_EQ(common::Run<common::JupyterExecOp>(*adapter, bg, {.Code = "1", .Brief = ""}).error(),
            base::Canceled);
}

TEST_F(ExecContextAdapterTest, DebugLinesAreRedacted) {
  std::string log;
  log = testsupport::CaptureLog([&] {
    // The capture may set the logger up anew: the one to raise is the current one inside it.
    auto& logger = rer_over::pkg::logs::Current();
    const auto level = logger.GetLevel();
    logger.SetLevel("DEBUG");
    (void)common::Run<common::JupyterExecOp>(
        *adapter, bg,
        {.Code = "requests.get(u, headers={'Authorization': 'Bearer sk-live-123456'})", .Brief = ""});
    logger.SetLevel(level);
  });
  EXPECT_NE(log.find("Waiting for result of jupyter operation with"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-live-123456"), std::string::npos) << log;
}

TEST_F(ExecContextAdapterTest, URLFetchWithBrief) {
  auto plain = runtime::desktop::FetchURLs(bg, adapter->Manager(), "", {"https://a"});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0]->Success);
  auto briefed = runtime::desktop::FetchURLs(bg, adapter->Manager(), "summarise", {"https://a", "https://b"});
  ASSERT_EQ(briefed.size(), 2u);
  EXPECT_EQ(briefed[1]->URL, "https://b");
  EXPECT_EQ(briefed[1]->Content, "URL summary is not supported by this host");
}

// searchingHost also searches the web and academic sources.
class searchingHost final : public scriptedHost, public runtime::desktop::AcademicMacroSearcher {
 public:
  searchingHost() { OfferCapabilities({.Manager = this, .Retriers = this, .AcademicMacro = this}); }
  base::Result<std::vector<runtime::desktop::Reference>> WebSearch(const base::Context&,
                                                                   const runtime::desktop::WebSearchReq& req) override {
    return std::vector<runtime::desktop::Reference>{{.Query = req.Queries.at(0), .Title = "hit"}};
  }
  bool HasAcademicSources() override { return true; }
  bool HasMacroSources() override { return false; }
  base::Result<runtime::desktop::SourcedSearchResult> SearchAcademic(
      const base::Context&, const std::string& q, const runtime::desktop::AcademicSearchArgs*) override {
    return runtime::desktop::SourcedSearchResult{.Source = "arxiv", .Items = {q}};
  }
  base::Result<runtime::desktop::SourcedSearchResult> SearchMacro(const base::Context&, const std::string&,
                                                                  const runtime::desktop::MacroSearchArgs*) override {
    return std::unexpected(base::New("no macro"));
  }
};

TEST_F(ExecContextAdapterTest, TheHostsServicesAndCapabilitiesReachTheTools) {
  // A host without search: the adapter says so and offers no academic searcher.
  auto none = adapter->Manager().WebSearch(bg, {.Queries = {"q"}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), runtime::desktop::ErrNotSupported));
  EXPECT_EQ(adapter->Manager().Capabilities().AcademicMacro, nullptr);
  // The context manager and the wiki pages the adapter hands out are the host's own.
  EXPECT_EQ(&adapter->Manager(), static_cast<ContextManager*>(host.get()));
  EXPECT_EQ(&adapter->Wiki(), static_cast<WikiPageStore*>(host.get()));
  EXPECT_EQ(&adapter->Parent(), static_cast<ParentIDProvider*>(host.get()));

  auto searching = std::make_shared<searchingHost>();
  auto wrapped = ExecutionContextManagerWrapper(bg, searching);
  ASSERT_OK(wrapped);
  auto hits = (*wrapped)->Manager().WebSearch(bg, {.Queries = {"q"}});
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Query, "q");
  auto* academic = (*wrapped)->Manager().Capabilities().AcademicMacro;
  ASSERT_EQ(academic, static_cast<runtime::desktop::AcademicMacroSearcher*>(searching.get()));
  EXPECT_EQ(academic->SearchAcademic(bg, "paper", nullptr)->Source, "arxiv");
}

TEST_F(ExecContextAdapterTest, RelayedOperationsSendTheirRecordAndKeepTheAnswer) {
  host->Answers["timer_task"] = OpValue(json{{"err", "已满"}, {"status", "x"}});
  auto timer = common::Run<common::TimerTaskOp>(
      *adapter, bg, {.Action = "update", .SessionType = "s", .TaskID = "k", .Enabled = false});
  ASSERT_OK(timer);
  EXPECT_EQ(timer->Err, "已满");
  EXPECT_EQ(timer->Answer.ToJSON(), (json{{"err", "已满"}, {"status", "x"}}));
  host->Answers["connector_exec"] = OpValue(json("text answer"));
  auto exec = common::Run<common::ConnectorExecOp>(
      *adapter, bg, {.Action = "call", .ID = "c", .Tool = "t", .Arguments = "{}"});
  ASSERT_OK(exec);
  EXPECT_EQ(exec->Answer.ToJSON(), json("text answer"));
  ASSERT_EQ(host->Sent.size(), 2u);
  EXPECT_EQ(host->Sent[0].start.ToJSON(),
            (json{{"action", "update"}, {"session_type", "s"}, {"task_id", "k"}, {"enabled", false}}));
  EXPECT_EQ(host->Sent[1].start.ToJSON(), (json{{"action", "call"}, {"id", "c"}, {"tool", "t"}, {"arguments", json::object()}}));

  // A failure names its step; the host's refusal of the kind is the first.
  host->Answers["connector_manage"] = std::unexpected(base::New("gone"));
  auto managed = common::Run<common::ConnectorManageOp>(*adapter, bg, {.Action = "list"});
  ASSERT_FALSE(managed);
  EXPECT_EQ(StepOf(managed.error()).first, OperationStep::Result);
  EXPECT_EQ(managed.error().Text(), "gone");
  EXPECT_EQ(StepOf(base::New("x")).first, OperationStep::Result);
}

TEST_F(ExecContextAdapterTest, SkillAnswersAreReadAsTheSkillManagersRecord) {
  host->Answers["manage_skills"] = OpValue(json{{"err", ""}, {"results", "x"}});
  base::Result<ManageSkillsResult> bad;
  const std::string log = testsupport::CaptureLog(
      [&] { bad = common::Run<common::ManageSkillsOp>(*adapter, bg, {.Action = "install", .Path = "/p"}); });
  EXPECT_NE(log.find(R"([manage_skills] parse result failed, raw: {\"err\":\"\",\"results\":\"x\"})"),
            std::string::npos)
      << log;
  ASSERT_OK(bad);
  EXPECT_TRUE(bad->Err.starts_with("解析响应失败: decode ")) << bad->Err;
  EXPECT_NE(bad->Err.find("got a string"), std::string::npos) << bad->Err;
  EXPECT_EQ(host->Sent[0].start.ToJSON(), (json{{"action", "install"}, {"path", "/p"}}));

  host->Answers["manage_skills"] = OpValue(json{{"err", ""}, {"recommendation", "SAFE"}});
  auto report = common::Run<common::ManageSkillsOp>(*adapter, bg, {.Action = "inspect", .Path = "/p"});
  ASSERT_OK(report);
  EXPECT_EQ(report->Report, R"({"err":"","recommendation":"SAFE"})");
  host->Answers["manage_skills"] = OpValue(json{{"err", ""}, {"skills", {{{"name", "pdf"}, {"source", "user"}}}}});
  auto list = common::Run<common::ManageSkillsOp>(*adapter, bg, {.Action = "list", .Names = {"a"}});
  ASSERT_OK(list);
  ASSERT_TRUE(list->Skills);
  EXPECT_EQ(list->Skills->at(0).Name, "pdf");
  EXPECT_EQ(host->Sent[2].start.ToJSON(), (json{{"action", "list"}, {"names", {"a"}}}));
}

}  // namespace
}  // namespace adk::extagent::common
