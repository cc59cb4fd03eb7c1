// File, connector, skill, preview and stat operations of the local operator.
#include <ctime>
#include <set>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator_internal.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/server_requests.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::core::agent {

const base::ContextKey<ConnectorWriteApprovalValue> ConnectorWriteApprovalKey("connector-write-approval");

std::optional<ConnectorWriteApprovalValue> ConnectorWriteApproval(const base::Context& ctx) {
  if (const auto* v = ctx.Value(ConnectorWriteApprovalKey)) return *v;
  return std::nullopt;
}

base::Result<ConnectorWriteRequest> NewConnectorWriteRequest(const std::string& id, const std::string& name,
                                                             const std::string& tool, const Json& arguments) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::string sum = rer_over::pkg::encrypt::SHA256(base::json::Marshal(arguments));
  std::string h;
  for (unsigned char c : sum) {
    h.push_back(hex[c >> 4]);
    h.push_back(hex[c & 15]);
  }
  return ConnectorWriteRequest{id, name, tool, h};
}

namespace {

// utcSeconds writes t in UTC as 2025-03-01T08:09:10Z.
std::string utcSeconds(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<int64_t> lineNumber(const Json* m, const char* key) { return internal::Integer(internal::Member(m, key)); }

const std::set<std::string_view>& macWriteTools() {
  static const std::set<std::string_view> tools = {
      "write_file",      "create_note",     "delete_note",     "update_note",     "create_event",
      "delete_event",    "update_event",    "create_reminder", "delete_reminder", "update_reminder"};
  return tools;
}

Json connectorFailure(const std::string& text) { return Json{{"isError", true}, {"content", text}}; }

// wrappedConnectorResult is the connector's own answer as the model sees it: a JSON object with
// content then isError, as the content of a successful outer answer.
Json wrappedConnectorResult(bool isError, const std::string& content) {
  base::json::Writer w;
  w.BeginObject().Key("content").String(content).Key("isError").Bool(isError).EndObject();
  return Json{{"isError", false}, {"content", w.Take()}};
}

}  // namespace

void LocalOperator::execReadFile(const base::Context&, const OpValue& payload, future& f) {
  std::string path;
  std::optional<int64_t> start, limit;
  bool raw = false;
  const Json* d = payload.Doc();
  if (d && d->is_string()) {
    path = d->get<std::string>();
  } else if (const Json* m = internal::Map(payload)) {
    path = internal::Text(m, "path");
    start = lineNumber(m, "start_line");
    limit = lineNumber(m, "line_limit");
    raw = internal::Flag(m, "raw").value_or(false);
  } else {
    return f.resolveMap(
        Json{{"err", base::Sprintf("read file payload must be string or map, got %s", internal::TypeOf(payload))}});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  FileReadResult r = raw ? fileOps_->ReadFileDetailed(path, std::nullopt, std::nullopt, true)
                         : fileOps_->ReadFileDetailed(path, start, limit, false);
  Json out = Json::object();
  out["err"] = std::move(r.Err);
  out["path"] = std::move(r.Path);
  out["content"] = std::move(r.Content);
  out["is_truncated"] = r.IsTruncated;
  out["total_chars"] = r.TotalChars;
  out["total_lines"] = r.TotalLines;
  if (raw) out["raw"] = r.Raw;
  f.resolveMap(std::move(out));
}

void LocalOperator::execWriteFile(const base::Context&, const OpValue& payload, future& f) {
  const Json* m = internal::Map(payload);
  if (!m) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("write file payload must be map or *writeFilePayload, got %s", internal::TypeOf(payload))}});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  FileWriteResult r =
      fileOps_->WriteFileDetailed(internal::Text(m, "path"), internal::Text(m, "content"), internal::Text(m, "mode"));
  f.resolveMap(Json{{"err", r.Err}, {"path", r.Path}, {"total_chars", r.TotalChars}, {"total_lines", r.TotalLines}});
}

void LocalOperator::execEditFile(const base::Context&, const OpValue& payload, future& f) {
  const Json* m = internal::Map(payload);
  if (!m) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("edit file payload must be map or *editFilePayload, got %s", internal::TypeOf(payload))}});
  }
  std::vector<FileEdit> edits;
  if (const Json* list = internal::Member(m, "edits"); list && list->is_array()) {
    bool readable = true;
    for (const auto& e : *list) {
      if (!e.is_object()) {
        readable = e.is_null();
        if (!readable) break;
        edits.emplace_back();
        continue;
      }
      FileEdit fe;
      const Json* find = internal::Member(&e, "find");
      const Json* repl = internal::Member(&e, "replace");
      const Json* all = internal::Member(&e, "all");
      if ((find && !find->is_string() && !find->is_null()) || (repl && !repl->is_string() && !repl->is_null()) ||
          (all && !all->is_boolean() && !all->is_null())) {
        readable = false;
        break;
      }
      fe.Find = internal::Text(&e, "find");
      fe.Replace = internal::Text(&e, "replace");
      fe.All = internal::Flag(&e, "all").value_or(false);
      edits.push_back(std::move(fe));
    }
    if (!readable) edits.clear();
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  FileEditResult r = fileOps_->EditFileDetailed(internal::Text(m, "path"), edits);
  Json details = Json::array();
  for (const auto& d : r.EditDetails) {
    details.push_back(Json{{"index", d.Index}, {"status", d.Status}, {"count", d.Count}, {"summary", d.Summary}});
  }
  f.resolveMap(Json{{"err", r.Err},
                    {"path", r.Path},
                    {"changes_made", r.ChangesMade},
                    {"line_delta", r.LineDelta},
                    {"char_delta", r.CharDelta},
                    {"line_count", r.LineCount},
                    {"char_count", r.CharCount},
                    {"edit_details", std::move(details)}});
}

void LocalOperator::execListDir(const base::Context&, const OpValue& payload, future& f) {
  std::string path;
  ListDirOptions opts;
  const Json* d = payload.Doc();
  if (d && d->is_string()) {
    path = d->get<std::string>();
  } else {
    const Json doc = payload.ToJSON();
    bool ok = doc.is_object() || doc.is_null();
    for (const char* key : {"path", "pattern", "sort_by", "sort_order"}) {
      const Json* v = internal::Member(&doc, key);
      if (v && !v->is_string() && !v->is_null()) ok = false;
    }
    if (!ok) {
      return f.resolveMap(
          Json{{"err", base::Sprintf("list dir payload must match ListDirParams, got %s", internal::TypeOf(payload))}});
    }
    path = internal::Text(&doc, "path");
    opts = {internal::Text(&doc, "pattern"), internal::Text(&doc, "sort_by"), internal::Text(&doc, "sort_order")};
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}, {"files", Json::array()}});
  auto entries = fileOps_->ListDirDetailed(path, opts);
  if (!entries) return f.resolveMap(Json{{"err", entries.error().Text()}, {"files", Json::array()}}, entries.error());
  Json files = Json::array();
  for (const auto& e : *entries) {
    files.push_back(
        Json{{"name", e.Name}, {"size", e.Size}, {"mod_time", utcSeconds(e.ModTime)}, {"is_directory", e.IsDir}});
  }
  f.resolveMap(Json{{"err", ""}, {"files", std::move(files)}});
}

void LocalOperator::execDownload(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json* m = internal::Map(payload);
  if (!m) {
    return f.resolveMap(Json{
        {"err", base::Sprintf("download file payload must be map or *downloadFilePayload, got %s", internal::TypeOf(payload))}});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  FileDownloadResult r = fileOps_->DownloadFileDetailedContext(ctx, internal::Text(m, "url"), internal::Text(m, "path"));
  f.resolveMap(Json{{"err", r.Err}, {"path", r.Path}, {"size", r.Size}});
}

// ---- connectors

void LocalOperator::execConnectorManage(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json* m = internal::Map(payload);
  if (!m) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("connector_manage payload must be map[string]any, got %s", internal::TypeOf(payload))}});
  }
  auto req = protocol::NewConnectorManageRequest(*m);
  if (!req) return f.resolveMap(Json{{"err", req.error().Text()}});
  ConnectorManageProvider provider;
  std::string sid;
  {
    std::lock_guard l(mu_);
    provider = connectorManageProvider_;
    sid = sessionID_;
  }
  if (!provider) return f.resolveMap(Json{{"err", "Desktop 连接器管理处理器未配置"}});
  auto resp = provider(ctx, sid, *req);
  if (!resp) return f.resolveMap(Json{{"err", resp.error().Text()}});
  const Json& body = resp->Payload;
  if (body.is_null()) return f.resolveMap(Json{{"err", "Desktop 连接器管理响应为空"}});
  const Json* isErr = internal::Member(&body, "isError");
  if (!isErr || !isErr->is_boolean()) return f.resolveMap(Json{{"err", "Desktop 连接器管理响应 isError 字段格式错误"}});
  const Json* content = internal::Member(&body, "content");
  if (!content || !content->is_string()) return f.resolveMap(Json{{"err", "Desktop 连接器管理响应 content 字段格式错误"}});
  f.resolveMap(Json{{"isError", *isErr}, {"content", *content}});
}

void LocalOperator::execConnector(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json* m = internal::Map(payload);
  if (!m) {
    return f.resolveMap(
        connectorFailure(base::Sprintf("connector_exec payload must be map[string]any, got %s", internal::TypeOf(payload))));
  }
  const std::string id = internal::Text(m, "id");
  const std::string action = internal::Text(m, "action");
  if (id.empty() || (action != "list" && action != "call")) {
    return f.resolveMap(connectorFailure("connector_exec requires id and action=list|call"));
  }
  const std::string tool = internal::Text(m, "tool");
  const Json* argsMember = internal::Member(m, "arguments");
  const Json args = argsMember && argsMember->is_object() ? *argsMember : Json();
  ConnectorResolveProvider resolve;
  std::shared_ptr<ConnectorRouter> router;
  std::string sid;
  {
    std::lock_guard l(mu_);
    resolve = connectorResolveProvider_;
    router = connectorRouter_;
    sid = sessionID_;
  }
  if (!resolve) return f.resolveMap(connectorFailure("Desktop 连接器配置解析器未配置"));
  if (!router) return f.resolveMap(connectorFailure("连接器运行时未配置"));
  auto conn = resolve(ctx, sid, id);
  if (!conn) return f.resolveMap(connectorFailure(conn.error().Text()));
  if (conn->ID.empty() || conn->Config.empty() || conn->Config == "null") {
    return f.resolveMap(connectorFailure("Desktop 连接器配置无效"));
  }
  const auto approval = ConnectorWriteApproval(ctx);
  if (approval && approval->Request) {
    auto built = NewConnectorWriteRequest(conn->ID, conn->Name, tool, args);
    if (!built || conn->Kind != "local" || action != "call" || !(*built == *approval->Request)) {
      return f.resolveMap(connectorFailure("连接器状态或参数已变化，请重新操作"));
    }
  }
  if (conn->Kind == "local") {
    if (!macConnectors_ || !macConnectors_->Loaded() || !macConnectors_->IsLocalConnector(conn->Name)) {
      return f.resolveMap(connectorFailure("不支持的 Mac 本地连接器"));
    }
    if (action == "call") {
      if (auto err = macConnectors_->Validate(conn->Name, tool, args)) return f.resolveMap(connectorFailure(err.Text()));
      if (macWriteTools().contains(tool) && !approval) {
        auto built = NewConnectorWriteRequest(conn->ID, conn->Name, tool, args);
        if (!built) return f.resolveMap(connectorFailure(built.error().Text()));
        return f.resolve(OpValue(), base::Error(std::make_shared<ConnectorWriteApprovalRequired>(*built)));
      }
    }
  }
  RouteInput in{.ID = conn->ID,
                .Name = conn->Name,
                .Type = conn->Type,
                .Kind = conn->Kind,
                .SessionID = sid,
                .Config = conn->Config,
                .Action = action,
                .Tool = tool,
                .Arguments = args.is_null() ? std::string() : base::json::Marshal(args)};
  if (bash_) {
    in.BashPath = bash_->Config().BashPath;
    in.BashEnv = bash_->Environment(ctx);
  }
  auto routed = router->Route(ctx, in);
  if (!routed) {
    const std::string text = "连接器调用失败: " + routed.error().Text();
    if (base::As<MCPInitializeError>(routed.error())) {
      return f.resolveMap(wrappedConnectorResult(true, text), base::New(text));
    }
    return f.resolveMap(connectorFailure(text));
  }
  auto text = router->ProcessResult("", *routed, action);
  if (!text) return f.resolveMap(connectorFailure("处理连接器结果时出错: " + text.error().Text()));
  // The connector's own failure stays inside the answer; the log line and metrics still count it.
  base::Error hidden = routed->IsError ? base::New(*text) : base::Error();
  f.resolveMap(wrappedConnectorResult(routed->IsError, *text), hidden);
}

// ---- skills

void LocalOperator::execSkills(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json* m = internal::Map(payload);
  if (!m) return f.resolveMap(Json{{"err", base::Sprintf("skill payload must be map, got %s", internal::TypeOf(payload))}});
  std::shared_ptr<SkillExecutor> skills;
  SkillListContextProvider listProvider;
  base::Duration limit;
  std::string sid, workspace;
  {
    std::lock_guard l(mu_);
    skills = skills_;
    listProvider = skillListContextProvider_;
    limit = skillListContextTimeout_;
    sid = sessionID_;
    workspace = workspaceDir_;
  }
  if (!skills) return f.resolveMap(Json{{"err", "skill executor not configured"}});
  std::optional<std::vector<std::string>> enabled;
  const std::string action = internal::Text(m, "action");
  if (listProvider && (action == "list" || action == "install")) {
    base::Context callCtx = ctx;
    base::CancelFunc cancel = [] {};
    if (limit > base::Duration::zero()) std::tie(callCtx, cancel) = base::WithTimeout(ctx, limit);
    auto names = listProvider(callCtx, sid, workspace);
    cancel();
    if (!names) {
      printf(base::Sprintf("[manage_skills] 获取 Desktop enabled_skill_names 失败，跳过 enabled 校验（fail-open）: %s",
                           quillo::internal::diagnosticlog::SafeText(names.error().Text())));
    } else {
      enabled = std::move(*names);
    }
  }
  f.resolveMap(skills->ExecuteContext(ctx, *m, enabled));
}

// ---- preview and stat

namespace {

int64_t clampOption(const Json* m, const char* key, int64_t def, int64_t lo, int64_t hi) {
  auto v = internal::Integer(internal::Member(m, key));
  if (!v) return def;
  int64_t n = *v;
  if (n > hi) n = hi;
  if (n < lo) n = lo;
  return n;
}

}  // namespace

PreviewOptions PreviewOptionsFor(const Json& payload) {
  const Json* m = payload.is_object() ? &payload : nullptr;
  PreviewOptions o;
  const std::string format = internal::Text(m, "format");
  o.Format = base::EqualFold(format, "jpeg") || base::EqualFold(format, "jpg") ? "jpeg" : "png";
  o.ImageFormat = o.Format;
  o.FullPage = internal::Flag(m, "full_page").value_or(true);
  o.DeviceScaleFactor = 1.0;
  if (const Json* dsf = internal::Member(m, "device_scale_factor"); dsf && dsf->is_number_float()) {
    o.DeviceScaleFactor = std::max(1.0, std::min(3.0, dsf->get<double>()));
  }
  o.Quality = clampOption(m, "quality", 85, 1, 100);
  o.ImageQuality = o.Quality;
  o.PageWidth = clampOption(m, "width", 1000, 320, 3840);
  o.PageHeight = clampOption(m, "height", 800, 200, 4000);
  o.MaxPageHeight = clampOption(m, "max_height", 12000, 1, 30000);
  o.ImageWidth = clampOption(m, "width", 400, 1, 4096);
  o.ImageHeight = clampOption(m, "height", 219, 1, 4096);
  o.ImageMaxEdge = clampOption(m, "max_edge", 400, 1, 4096);
  return o;
}

void LocalOperator::execFilePreview(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json* m = internal::Map(payload);
  if (!m) return f.resolveMap(Json{{"err", "render_file_preview requires a path"}});
  if (const Json* url = internal::Member(m, "url"); url && url->is_string() && !base::TrimSpace(url->get<std::string>()).empty()) {
    return f.resolveMap(Json{{"err", "URL previews are not supported by this local operation"}});
  }
  const Json* pathMember = internal::Member(m, "path");
  if (!pathMember || !pathMember->is_string() || base::TrimSpace(pathMember->get<std::string>()).empty() || !fileOps_) {
    return f.resolveMap(Json{{"err", "render_file_preview requires an available local path"}});
  }
  StatResult st = fileOps_->StatDetailed(pathMember->get<std::string>());
  if (!st.Err.empty()) return f.resolveMap(Json{{"err", st.Err}});
  if (!st.Exists) return f.resolveMap(Json{{"err", "file does not exist"}});
  std::shared_ptr<PreviewWorker> worker;
  {
    std::lock_guard l(mu_);
    worker = previewWorker_;
  }
  auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(120));
  PageExecutor exec;
  if (worker) {
    exec = [worker](const base::Context& c, const std::string& p, const Json& req) { return worker->Run(c, p, req); };
  }
  base::Result<RenderedPreview> r = renderer_
                                        ? renderer_(rctx, exec, st.Path, PreviewOptionsFor(*m))
                                        : base::Result<RenderedPreview>(std::unexpected(base::New("渲染预览: Python 执行器不可用")));
  cancel();
  if (!r) return f.resolveMap(Json{{"err", r.error().Text()}}, r.error());
  f.resolveMap(Json{{"err", ""}, {"base64", std::move(r->Base64)}, {"mime_type", r->MimeType}, {"bytes", r->Bytes}});
}

void LocalOperator::execStat(const base::Context&, const OpValue& payload, future& f) {
  std::string path;
  const Json* d = payload.Doc();
  if (d && d->is_string()) {
    path = d->get<std::string>();
  } else if (const Json* m = internal::Map(payload)) {
    path = internal::Text(m, "path");
  }
  if (base::TrimSpace(path).empty()) return f.resolveMap(Json{{"err", "fs_stat requires a non-empty path"}});
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  StatResult st = fileOps_->StatDetailed(path);
  Json out{{"err", st.Err}, {"path", st.Path}, {"exists", st.Exists}};
  if (st.Exists) {
    out["size"] = st.Size;
    out["is_dir"] = st.IsDir;
    out["mod_time"] = st.ModTime;
  }
  f.resolveMap(std::move(out));
}

}  // namespace quillo::core::agent
