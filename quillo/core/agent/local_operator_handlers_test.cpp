// Python, file, connector, skill, preview and stat operations of the local operator.
#include "quillo/core/agent/local_operator_testing.h"
#include "quillo/protocol/server_requests.h"
#include "rer-over/ollmagent/tracing/tracing.h"

namespace quillo::core::agent::testing {
namespace {

class fakeFiles : public FileOps {
 public:
  std::vector<std::string> Reads;
  base::Error ListErr;
  StatResult Stat{.Exists = true, .Path = "/w/a.html", .Size = 3, .ModTime = "2025-03-01T16:09:10+08:00"};

  FileReadResult ReadFileDetailed(const base::Context&, const std::string& path, std::optional<int64_t> start,
                                  std::optional<int64_t> limit, bool raw) override {
    Reads.push_back(path + " " + (start ? std::to_string(*start) : "-") + " " + (limit ? std::to_string(*limit) : "-") +
                    (raw ? " raw" : ""));
    return {.Path = path, .Content = "text", .TotalChars = 4, .TotalLines = 1, .Raw = raw};
  }
  FileWriteResult WriteFileDetailed(const base::Context&, const std::string& path, const std::string& content, const std::string&) override {
    return {.Path = path, .TotalChars = int64_t(content.size()), .TotalLines = 1};
  }
  FileEditResult EditFileDetailed(const base::Context&, const std::string& path, const std::vector<FileEdit>& edits) override {
    FileEditResult r{.Path = path, .ChangesMade = int64_t(edits.size())};
    for (size_t i = 0; i < edits.size(); ++i) {
      r.EditDetails.push_back({int64_t(i), "applied", 1, edits[i].Find + "->" + edits[i].Replace});
    }
    return r;
  }
  base::Result<std::vector<DirEntry>> ListDirDetailed(const base::Context&, const std::string&, const ListDirOptions&) override {
    if (ListErr) return std::unexpected(ListErr);
    return std::vector<DirEntry>{{"sub", true, 0, base::Time{} + std::chrono::seconds(1740816550)}};
  }
  FileDownloadResult DownloadFileDetailedContext(const base::Context&, const std::string& url,
                                                 const std::string& dest) override {
    return {.Err = url.empty() ? "url required" : "", .Path = dest, .Size = 10};
  }
  StatResult StatDetailed(const base::Context&, const std::string& path) override {
    StatResult s = Stat;
    if (path.find("missing") != std::string::npos) s = StatResult{.Path = path};
    // The session's own /tmp: the host's path of what the sandbox sees there is the session's folder.
    if (path.starts_with("/tmp/")) s = StatResult{.Path = path, .HostPath = "/session/tmp" + path.substr(4)};
    return s;
  }
};

class handlersFixture : public operatorFixture {
 protected:
  handlersFixture() {
    options = LocalOperatorOptions{
        .Bash = bash,
        .Files = files,
        .Processes = processes,
        .Python = python,
        .Telemetry = recorder,
        .Renderer = [this](const base::Context&, const PageExecutor& exec, const std::string& path,
                           const PreviewOptions& o) -> base::Result<RenderedPreview> {
          renderedWithExecutor = bool(exec);
          renderedPath = path;
          renderedOptions = o;
          if (renderErr) return std::unexpected(renderErr);
          return RenderedPreview{"aGk=", "image/png", 2};
        },
        .MacConnectors = mac,
        .SessionID = "S",
        .Clock = &clock,
        .Log = &log};
    op = std::make_unique<LocalOperator>(options);
  }

  struct macTable : MacConnectorTable {
    bool Loaded() override { return true; }
    bool IsLocalConnector(const std::string& name) override { return name == "calendar"; }
    base::Error Validate(const std::string&, const std::string& tool, const Json&) override {
      return tool == "bogus" ? base::New("unknown tool bogus") : base::Error();
    }
  };

  std::shared_ptr<fakeFiles> files = std::make_shared<fakeFiles>();
  std::shared_ptr<macTable> mac = std::make_shared<macTable>();
  bool renderedWithExecutor = false;
  std::string renderedPath;
  PreviewOptions renderedOptions;
  base::Error renderErr;
};

// ---- Python

class LocalOperatorPythonTest : public handlersFixture {};

TEST_F(LocalOperatorPythonTest, EnvironmentOfTheSession) {
  Rebuild([](LocalOperatorOptions& o) {
    o.WorkspaceDir = "W";
    o.PythonEnvRoots = {"", "S2", "T"};
  });
  auto env = op->PythonEnvironment();
  EXPECT_EQ(env["SANDBOX_ALLOW_RW_DIR"], "W:S2:T");
  EXPECT_EQ(env["SKILL_PATH"], "");
  EXPECT_EQ(env["WORKSPACE_DIR"], "W");
  EXPECT_EQ(bash->Config().Workdir, "W");
  EXPECT_EQ(bash->Config().SessionID, "S");

  Rebuild([](LocalOperatorOptions& o) {
    o.WorkspaceDir = "";
    o.PythonEnvRoots = {"S2"};
  });
  env = op->PythonEnvironment();
  EXPECT_EQ(env["SANDBOX_ALLOW_RW_DIR"], "S2");
  EXPECT_EQ(env["SKILL_PATH"], "S2");
  EXPECT_EQ(env["WORKSPACE_DIR"], "");
  EXPECT_EQ(bash->Config().Workdir, "W");
}

TEST_F(LocalOperatorPythonTest, PerRunEnvironmentAndAnswerShape) {
  Rebuild([](LocalOperatorOptions& o) {
    o.WorkspaceDir = "W";
    o.PythonRuntimeContext = [] { return std::pair<std::string, std::string>{"u1", "cn"}; };
  });
  json got =
      Map("jupyter_exec", OpValue(json{{"code", "1+1"}, {"brief", "look"}, {"browser_plugin_enabled", true}}),
          WithRun("S", "run-9", "R"));
  EXPECT_EQ(got, (json{{"output", "ok"}, {"err", ""}, {"images", json::array()}}));
  auto& env = python->LastEnv;
  EXPECT_EQ(env["BROWSER_PLUGIN_MODE"], "extension");
  EXPECT_EQ(env["BROWSER_BRIEF"], "look");
  EXPECT_EQ(env["USER_ID"], "u1");
  EXPECT_EQ(env["CC_REGION"], "cn");
  EXPECT_EQ(env["ENABLE_AUDIT"], "1");
  EXPECT_TRUE(env.contains("TMP_QU_UUID"));
  EXPECT_EQ(env["TMP_QU_UUID"], "");
  EXPECT_EQ(env["QUILLO_GROUP_ID"], "run-9");
  EXPECT_EQ(env["QUILLO_EXEC_ENV"], "local");

  Map("python_exec_sandbox", OpValue(json{{"code", "1"}}), WithRun("S", "run-9", "R"));
  EXPECT_EQ(python->LastEnv["BROWSER_PLUGIN_MODE"], "cdp");
  EXPECT_FALSE(python->LastEnv.contains("QUILLO_GROUP_ID"));

  EXPECT_EQ(Map("jupyter_exec", OpValue(json("print(1)")))["err"], "jupyter payload must be map[string]any, got string");
  EXPECT_EQ(Map("python_exec_sandbox", OpValue(json{{"code", ""}}))["err"], "code is required");
}

// The user's cloud credential reaches the run, but never a log line or a failure text.
TEST_F(LocalOperatorPythonTest, CredentialNeverShownInFailures) {
  const std::string secret = "vsid-4f7a9c2e-secret";
  Rebuild([&](LocalOperatorOptions& o) { o.VeloSidProvider = [&] { return secret; }; });
  python->OnRun = [](const std::string&,
                     const std::map<std::string, std::string>& env) -> base::Result<json> {
    return std::unexpected(base::New("worker crashed with env TMP_QU_UUID=" + env.at("TMP_QU_UUID")));
  };
  json full = Map("jupyter_exec", OpValue(json{{"code", "x"}}));
  EXPECT_EQ(python->LastEnv["TMP_QU_UUID"], secret);
  json managed = Map("python_exec_sandbox", OpValue(json{{"code", "x"}}));
  python->OnRun = [](const std::string&, const std::map<std::string, std::string>& env) -> base::Result<json> {
    return json{{"err", "NameError near " + env.at("TMP_QU_UUID")}, {"output", ""}};
  };
  json echoed = Map("jupyter_exec", OpValue(json{{"code", "x"}}));
  LogLine(3);
  for (const json& j : {full, managed, echoed}) {
    EXPECT_EQ(j["err"].get<std::string>().find(secret), std::string::npos) << j["err"];
    EXPECT_NE(j["err"].get<std::string>().find("[REDACTED]"), std::string::npos) << j["err"];
  }
  EXPECT_EQ(sink->All().find(secret), std::string::npos) << sink->All();
}

TEST_F(LocalOperatorPythonTest, AdmissionFailureIsAResourceFailure) {
  Rebuild([](LocalOperatorOptions& o) {
    o.AdmitPython = [](const base::Context&) {
      return base::Errorf("admit: %w", runs::ErrPythonAdmissionDeferred);
    };
  });
  json got = Map("jupyter_exec", OpValue(json{{"code", "x"}}));
  EXPECT_EQ(got["err"], "admit: python admission deferred: low available memory");
  EXPECT_NE(LogLine(1).find("ok=false code=resource"), std::string::npos) << LogLine(1);
}

TEST_F(LocalOperatorPythonTest, PermissionRequestsOfRunningCells) {
  std::vector<protocol::BashAuthRequest> asked;
  Rebuild([&](LocalOperatorOptions& o) {
    o.BashAuth = [&](const base::Context&, const std::string&, const protocol::BashAuthRequest& r) {
      asked.push_back(r);
      return base::Result<bool>(true);
    };
  });
  ASSERT_TRUE(python->Permission);
  auto granted = python->Permission(base::Context::Background(), "req-1",
                                    json{{"type", "File_Delete_Write"}, {"paths", {"/a", 3}}, {"path", "/a"}});
  ASSERT_OK(granted);
  EXPECT_TRUE(*granted);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Type, "permission_delete");
  EXPECT_EQ(asked[0].OriginalType, "File_Delete_Write");
  EXPECT_EQ(asked[0].Paths, (std::vector<std::string>{"/a"}));
  EXPECT_EQ(asked[0].Command, "/a");
  (void)python->Permission(base::Context::Background(), "req-2", json{{"type", "write"}, {"path", "/b"}, {"paths", {"/a"}}});
  EXPECT_EQ(asked[1].Type, "permission_write");
  EXPECT_EQ(asked[1].Paths, (std::vector<std::string>{"/a", "/b"}));
}

// ---- files

class LocalOperatorFilesTest : public handlersFixture {};

TEST_F(LocalOperatorFilesTest, ReadPayloads) {
  json raw = Map("fs_read_file", OpValue(json{{"path", "/a"}, {"raw", true}, {"start_line", 10}}));
  EXPECT_EQ(raw["raw"], true);
  Map("fs_read_file", OpValue(json{{"path", "/b"}, {"start_line", 3.9}, {"line_limit", "5"}}));
  Map("fs_read_file", OpValue(json("/c")));
  EXPECT_EQ(files->Reads, (std::vector<std::string>{"/a - - raw", "/b 3 -", "/c - -"}));
  EXPECT_EQ(Map("fs_read_file", OpValue(json(1)))["err"], "read file payload must be string or map, got int");
}

TEST_F(LocalOperatorFilesTest, ListEditWriteDownload) {
  json list = Map("fs_list_dir", OpValue(json("/w")));
  EXPECT_EQ(list, (json{{"err", ""},
                        {"files", {{{"name", "sub"}, {"size", 0}, {"mod_time", "2025-03-01T08:09:10Z"}, {"is_directory", true}}}}}));
  files->ListErr = base::Errno(ENOENT);
  EXPECT_EQ(Map("fs_list_dir", adk::extagent::common::RecordValue(adk::extagent::common::ListDirParams{.Path = "/x"})),
            (json{{"err", "no such file or directory"}, {"files", json::array()}}));
  EXPECT_NE(sink->WaitFor("code=not_found").find("tool=fs_list_dir"), std::string::npos);

  json edit = Map("fs_edit_file", OpValue(json{{"path", "/a"}, {"edits", {{{"find", "x"}, {"replace", "y"}}}}}));
  EXPECT_EQ(edit["edit_details"], (json{{{"index", 0}, {"status", "applied"}, {"count", 1}, {"summary", "x->y"}}}));
  EXPECT_EQ(Map("fs_edit_file", OpValue(json{{"path", "/a"}, {"edits", {{{"find", 1}}}}}))["changes_made"], 0);
  EXPECT_EQ(Map("fs_write_file", OpValue(json{{"path", "/a"}, {"content", "abc"}})),
            (json{{"err", ""}, {"path", "/a"}, {"total_chars", 3}, {"total_lines", 1}}));
  EXPECT_EQ(Map("fs_download_file", OpValue(json{{"url", "u"}, {"path", "/d"}})),
            (json{{"err", ""}, {"path", "/d"}, {"size", 10}}));
  EXPECT_EQ(Map("fs_write_file", OpValue(json("x")))["err"], "write file payload must be map or *writeFilePayload, got string");
}

// ---- preview and stat

class LocalOperatorPreviewTest : public handlersFixture {};

TEST_F(LocalOperatorPreviewTest, Options) {
  struct tc {
    json payload;
    std::function<void(const PreviewOptions&)> check;
  };
  const std::vector<tc> cases = {
      {json::object(),
       [](const PreviewOptions& o) {
         EXPECT_EQ(o.Format, "png");
         EXPECT_TRUE(o.FullPage);
         EXPECT_EQ(o.Quality, 85);
         EXPECT_EQ(o.PageWidth, 1000);
         EXPECT_EQ(o.ImageHeight, 219);
         EXPECT_EQ(o.MaxPageHeight, 12000);
         EXPECT_EQ(o.DeviceScaleFactor, 1.0);
       }},
      {json{{"width", 100}}, [](const PreviewOptions& o) { EXPECT_EQ(o.PageWidth, 320);
         EXPECT_EQ(o.ImageWidth, 100); }},
      {json{{"width", 5000}}, [](const PreviewOptions& o) { EXPECT_EQ(o.PageWidth, 3840);
         EXPECT_EQ(o.ImageWidth, 4096); }},
      {json{{"quality", 0}}, [](const PreviewOptions& o) { EXPECT_EQ(o.Quality, 1); }},
      {json{{"quality", 250.7}}, [](const PreviewOptions& o) { EXPECT_EQ(o.ImageQuality, 100); }},
      {json{{"format", "JPG"}}, [](const PreviewOptions& o) { EXPECT_EQ(o.ImageFormat, "jpeg"); }},
      {json{{"format", "webp"}}, [](const PreviewOptions& o) { EXPECT_EQ(o.Format, "png"); }},
      {json{{"device_scale_factor", 0.5}}, [](const PreviewOptions& o) { EXPECT_EQ(o.DeviceScaleFactor, 1.0); }},
      {json{{"device_scale_factor", 5.0}}, [](const PreviewOptions& o) { EXPECT_EQ(o.DeviceScaleFactor, 3.0); }},
      {json{{"device_scale_factor", 2}}, [](const PreviewOptions& o) { EXPECT_EQ(o.DeviceScaleFactor, 1.0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::json::Marshal(c.payload));
    c.check(PreviewOptionsFor(c.payload));
  }
}

TEST_F(LocalOperatorPreviewTest, RenderAndStat) {
  EXPECT_EQ(Map("render_file_preview", OpValue(json{{"url", "https://x"}, {"path", "/a"}})),
            (json{{"err", "URL previews are not supported by this local operation"}}));
  EXPECT_EQ(Map("render_file_preview", OpValue(json{{"path", " "}})),
            (json{{"err", "render_file_preview requires an available local path"}}));
  EXPECT_EQ(Map("render_file_preview", OpValue(json{{"path", "/missing"}})), (json{{"err", "file does not exist"}}));
  EXPECT_EQ(Map("render_file_preview", OpValue(json{{"path", "a.html"}})),
            (json{{"err", ""}, {"base64", "aGk="}, {"mime_type", "image/png"}, {"bytes", 2}}));
  EXPECT_EQ(renderedPath, "/w/a.html");
  EXPECT_FALSE(renderedWithExecutor);
  Rebuild([](LocalOperatorOptions& o) { o.Preview = std::make_shared<fakePreview>(); });
  renderErr = base::New("preview exceeds 8 MiB");
  EXPECT_EQ(Map("render_file_preview", OpValue(json{{"path", "a.html"}})), (json{{"err", "preview exceeds 8 MiB"}}));
  EXPECT_TRUE(renderedWithExecutor);

  EXPECT_EQ(Map("fs_stat", OpValue(json("/missing"))), (json{{"err", ""}, {"path", "/missing"}, {"exists", false}}));
  EXPECT_EQ(Map("fs_stat", OpValue(json{{"path", "a.html"}})),
            (json{{"err", ""}, {"path", "/w/a.html"}, {"exists", true}, {"size", 3}, {"is_dir", false},
                  {"mod_time", "2025-03-01T16:09:10+08:00"}}));
  EXPECT_EQ(Map("fs_stat", OpValue(json{{"path", 3}})), (json{{"err", "fs_stat requires a non-empty path"}}));
  EXPECT_EQ(Map("fs_stat", OpValue(json("/tmp/note.txt"))), (json{{"err", ""},
                                                                  {"path", "/tmp/note.txt"},
                                                                  {"exists", false},
                                                                  {"host_path", "/session/tmp/note.txt"}}));
}

// The typed call and the operation of the kind share their work and its refusals.
TEST_F(LocalOperatorPreviewTest, TheTypedCallRendersAsTheOperation) {
  namespace common = adk::extagent::common;
  Rebuild([](LocalOperatorOptions& o) { o.Preview = std::make_shared<fakePreview>(); });
  const base::Context ctx = base::Context::Background();
  auto got = common::Run<common::RenderFilePreviewOp>(op->Previews(), ctx,
                                                       {.Path = "a.html", .FullPage = false, .Width = 100});
  ASSERT_OK(got);
  EXPECT_EQ(got->Err, "");
  EXPECT_EQ(got->Base64, "aGk=");
  EXPECT_EQ(got->MimeType, "image/png");
  EXPECT_EQ(got->Bytes, 2);
  EXPECT_EQ(renderedPath, "/w/a.html");
  EXPECT_TRUE(renderedWithExecutor);
  EXPECT_FALSE(renderedOptions.FullPage);
  EXPECT_EQ(renderedOptions.PageWidth, 320);
  EXPECT_EQ(renderedOptions.ImageWidth, 100);

  renderErr = base::New("渲染预览: 浏览器返回空截图");
  EXPECT_EQ(common::Run<common::RenderFilePreviewOp>(op->Previews(), ctx, {.Path = "a.html"})->Err,
            "渲染预览: 浏览器返回空截图");
  EXPECT_EQ(common::Run<common::RenderFilePreviewOp>(op->Previews(), ctx, {.Path = "/missing"})->Err,
            "file does not exist");
  EXPECT_EQ(common::Run<common::RenderFilePreviewOp>(op->Previews(), ctx, {.Path = "a", .URL = "https://x"})->Err,
            "URL previews are not supported by this local operation");
}

// ---- connectors and skills

class fakeRouter : public ConnectorRouter {
 public:
  std::vector<RouteInput> Calls;
  base::Result<CallToolResult> Answer = connectors::TextResult("<ok>");
  base::Result<CallToolResult> Route(const base::Context&, const RouteInput& in) override {
    Calls.push_back(in);
    return Answer;
  }
  base::Result<std::string> ProcessResult(const std::string&, const CallToolResult& r, const std::string&) override {
    return r.Content.empty() ? std::string() : r.Content[0].Text;
  }
  std::string MetricCategory(const std::string& name) override { return name == "wind" ? "mcp.wind" : ""; }
};

class LocalOperatorConnectorTest : public handlersFixture {
 protected:
  LocalOperatorConnectorTest() {
    Rebuild([this](LocalOperatorOptions& o) {
      o.Connectors = router;
      o.ConnectorResolve = [this](const base::Context&, const std::string&,
                                  const std::string& id) -> base::Result<protocol::ResolvedConnector> {
        return protocol::ResolvedConnector{id, name, "official", kind, "", R"({"a":1})"};
      };
    });
  }
  json call(const std::string& tool, base::Context ctx = base::Context::Background()) {
    return Map("connector_exec",
               OpValue(json{{"id", "c1"}, {"action", "call"}, {"tool", tool}, {"arguments", {{"title", "t"}}}}), ctx);
  }
  std::shared_ptr<fakeRouter> router = std::make_shared<fakeRouter>();
  std::string kind = "local";
  std::string name = "calendar";
};

TEST_F(LocalOperatorConnectorTest, LocalWritesNeedApproval) {
  auto r = Run("connector_exec",
               OpValue(json{{"id", "c1"}, {"action", "call"}, {"tool", "create_event"}, {"arguments", {{"title", "t"}}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "本地连接器写入需要用户确认");
  auto* required = base::As<ConnectorWriteApprovalRequired>(r.error());
  ASSERT_NE(required, nullptr);
  EXPECT_EQ(required->Request.Tool, "create_event");
  EXPECT_EQ(required->Request.ArgumentsHash.size(), 64u);
  EXPECT_TRUE(router->Calls.empty());

  auto blanket = WithConnectorWriteApproval(base::Context::Background(), std::nullopt);
  EXPECT_EQ(call("create_event", blanket), (json{{"isError", false}, {"content", R"({"content":"\u003cok\u003e","isError":false})"}}));
  auto approved = WithConnectorWriteApproval(base::Context::Background(), required->Request);
  EXPECT_EQ(call("create_event", approved)["isError"], false);
  ASSERT_EQ(router->Calls.size(), 2u);
  EXPECT_EQ(router->Calls[0].Arguments, R"({"title":"t"})");
  EXPECT_EQ(router->Calls[0].StdioBashConfig.BashPath, "");
  EXPECT_EQ(router->Calls[0].StdioBashConfig.BashEnv, (std::vector<std::string>{"PATH=/bin"}));

  ConnectorWriteRequest other = required->Request;
  other.ArgumentsHash = std::string(64, '0');
  auto stale = WithConnectorWriteApproval(base::Context::Background(), other);
  EXPECT_EQ(call("create_event", stale), (json{{"isError", true}, {"content", "连接器状态或参数已变化，请重新操作"}}));
  EXPECT_EQ(call("bogus"), (json{{"isError", true}, {"content", "unknown tool bogus"}}));
}

TEST_F(LocalOperatorConnectorTest, ConnectorFailureInsideCountsAsFailure) {
  kind = "";
  router->Answer = connectors::TextResult("quota exceeded", true);
  EXPECT_EQ(call("search"), (json{{"isError", false}, {"content", R"({"content":"quota exceeded","isError":true})"}}));
  EXPECT_NE(LogLine(1).find("ok=false code=other detail=\"quota exceeded\""), std::string::npos) << LogLine(1);
  router->Answer = std::unexpected(base::Error(std::make_shared<MCPInitializeError>(base::New("no handshake"))));
  EXPECT_EQ(
      call("search")["content"],
      R"({"content":"连接器调用失败: MCP service initialization failed: no handshake","isError":true})");
  router->Answer = std::unexpected(base::New("down"));
  EXPECT_EQ(call("search"), (json{{"isError", true}, {"content", "连接器调用失败: down"}}));
  EXPECT_EQ(Map("connector_exec", OpValue(json{{"id", "c1"}, {"action", "List"}})),
            (json{{"isError", true}, {"content", "connector_exec requires id and action=list|call"}}));
}

TEST_F(LocalOperatorConnectorTest, TheTypedCallIsTheSameOperation) {
  namespace ec = adk::extagent::common;
  const ec::ConnectorExecParams write{
      .Action = "call", .ID = "c1", .Tool = "create_event", .Arguments = R"({"title":"t"})"};
  auto r = ec::Run<ec::ConnectorExecOp>(op->Connectors(), base::Context::Background(), write);
  ASSERT_FALSE(r);
  auto* required = base::As<ConnectorWriteApprovalRequired>(r.error());
  ASSERT_NE(required, nullptr);
  EXPECT_TRUE(router->Calls.empty());
  EXPECT_NE(LogLine(1).find("connector_exec"), std::string::npos) << LogLine(1);

  auto approved = WithConnectorWriteApproval(base::Context::Background(), required->Request);
  r = ec::Run<ec::ConnectorExecOp>(op->Connectors(), approved, write);
  ASSERT_OK(r);
  EXPECT_EQ(r->Answer.ToJSON(),
            (json{{"isError", false}, {"content", R"({"content":"\u003cok\u003e","isError":false})"}}));
  ASSERT_EQ(router->Calls.size(), 1u);
  EXPECT_EQ(router->Calls[0].Arguments, R"({"title":"t"})");
  // Another call under the approval of this one does not run.
  r = ec::Run<ec::ConnectorExecOp>(
      op->Connectors(), approved,
      {.Action = "call", .ID = "c1", .Tool = "create_event", .Arguments = R"({"title":"u"})"});
  ASSERT_OK(r);
  EXPECT_EQ(r->Answer.ToJSON(), (json{{"isError", true}, {"content", "连接器状态或参数已变化，请重新操作"}}));
  EXPECT_EQ(r->Err, "连接器状态或参数已变化，请重新操作");
  EXPECT_EQ(router->Calls.size(), 1u);

  auto managed =
      ec::Run<ec::ConnectorManageOp>(op->ClientRequests(), base::Context::Background(), {.Action = "list"});
  ASSERT_OK(managed);
  EXPECT_EQ(managed->Answer.ToJSON(), (json{{"err", "Desktop 连接器管理处理器未配置"}}));
}

class spanCollector : public rer_over::ollmagent::tracing::Collector {
 public:
  std::vector<rer_over::ollmagent::tracing::SpanData> Spans;
  base::Error Collect(const base::Context&, const rer_over::ollmagent::tracing::SpanData& s) override {
    Spans.push_back(s);
    return {};
  }
  base::Error Shutdown(const base::Context&) override { return {}; }
};

TEST_F(LocalOperatorConnectorTest, CallsAreCategorisedOnTheToolSpan) {
  kind = "";
  name = "wind";
  auto collector = std::make_shared<spanCollector>();
  auto tracer = rer_over::ollmagent::tracing::NewTracer(collector, &clock);
  auto [ctx, span] = tracer->StartSpan(base::Context::Background(), "tool", std::string(rer_over::ollmagent::tracing::SpanKindToolCall));
  EXPECT_EQ(call("quote", ctx)["isError"], false);
  span->End();
  ASSERT_EQ(collector->Spans.size(), 1u);
  auto it = collector->Spans[0].Attributes.find("tool.category");
  ASSERT_NE(it, collector->Spans[0].Attributes.end());
  EXPECT_EQ(std::get<std::string>(it->second), "mcp.wind");
}

TEST_F(LocalOperatorConnectorTest, Manage) {
  EXPECT_EQ(Map("connector_manage", OpValue(json{{"action", "list"}})), (json{{"err", "Desktop 连接器管理处理器未配置"}}));
  json answer = {{"isError", false}, {"content", "[]"}};
  Rebuild([&](LocalOperatorOptions& o) {
    o.ConnectorManage =
        [&](const base::Context&, const std::string&,
            protocol::ConnectorManageRequest& r) -> base::Result<protocol::ConnectorManageResponse> {
      EXPECT_EQ((*r.Payload)["action"], "list");
      protocol::ConnectorManageResponse resp;
      resp.Payload = answer;
      return resp;
    };
    o.ConnectorResolve = nullptr;
  });
  EXPECT_EQ(Map("connector_manage", OpValue(json{{"action", " List"}})), answer);
  answer = {{"isError", "no"}, {"content", "[]"}};
  EXPECT_EQ(Map("connector_manage", OpValue(json{{"action", "list"}})),
            (json{{"err", "Desktop 连接器管理响应 isError 字段格式错误"}}));
}

class fakeSkills : public SkillExecutor {
 public:
  std::optional<std::vector<std::string>> Enabled;
  ManageSkillsResult ExecuteContext(const base::Context&, const ManageSkillsParams& req,
                                    const std::optional<std::vector<std::string>>& e) override {
    Enabled = e;
    return {.Results = std::vector<adk::sandbox::exec::SkillActionItem>{{.Name = req.Action}}};
  }
};

TEST_F(LocalOperatorConnectorTest, SkillsFailOpenWhenTheListRequestFails) {
  EXPECT_EQ(Map("manage_skills", OpValue(json{{"action", "list"}})), (json{{"err", "skill executor not configured"}}));
  auto skills = std::make_shared<fakeSkills>();
  Rebuild([&](LocalOperatorOptions& o) {
    o.Skills = skills;
    o.WorkspaceDir = "/w";
    o.SkillListTimeout = std::chrono::seconds(3);
    o.SkillList = [](const base::Context&, const std::string&,
                     const std::string& dir) -> base::Result<std::optional<std::vector<std::string>>> {
      if (dir == "/w") return std::unexpected(base::New("client gone"));
      return std::vector<std::string>{"a"};
    };
  });
  EXPECT_EQ(Map("manage_skills", OpValue(json{{"action", "list"}})),
            (json{{"err", ""}, {"results", {{{"dir_name", ""}, {"name", "list"}, {"status", ""}}}}}));
  EXPECT_FALSE(skills->Enabled.has_value());
  EXPECT_NE(sink->All().find("[manage_skills] 获取 Desktop enabled_skill_names 失败，跳过 enabled 校验（fail-open）: client gone"),
            std::string::npos);
  EXPECT_EQ(Map("skill", OpValue(json("list")))["err"], "skill payload must be map, got string");
}

}  // namespace
}  // namespace quillo::core::agent::testing
