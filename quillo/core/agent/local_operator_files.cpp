// File, connector, skill, preview and stat operations of the local operator.
#include <ctime>
#include <set>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator_internal.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/server_requests.h"
#include "rer-over/ollmagent/tracing/tracing.h"

namespace quillo::core::agent {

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

struct opReadFile {
  std::string Path;
  internal::LenientInt StartLine, LineLimit;
  std::optional<bool> Raw;
  static constexpr std::string_view kRecordName = "opReadFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("start_line", s.StartLine);
    v("line_limit", s.LineLimit);
    v("raw", s.Raw);
  }
};

struct opWriteFile {
  std::string Path, Content, Mode;
  static constexpr std::string_view kRecordName = "opWriteFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("content", s.Content);
    v("mode", s.Mode);
  }
};

struct opEdit {
  std::string Find, Replace;
  bool All = false;
  static constexpr std::string_view kRecordName = "opEdit";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("find", s.Find);
    v("replace", s.Replace);
    v("all", s.All);
  }
};

struct opEditFile {
  std::string Path;
  std::vector<opEdit> Edits;
  static constexpr std::string_view kRecordName = "opEditFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("edits", s.Edits);
  }
};

struct opListDir {
  std::string Path, Pattern, SortBy, SortOrder;
  static constexpr std::string_view kRecordName = "opListDir";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("pattern", s.Pattern);
    v("sort_by", s.SortBy);
    v("sort_order", s.SortOrder);
  }
};

struct opDownload {
  std::string URL, Path;
  static constexpr std::string_view kRecordName = "opDownload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("path", s.Path);
  }
};

struct opConnector {
  std::string ID, Action, Tool;
  Json Arguments;
  static constexpr std::string_view kRecordName = "opConnector";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("action", s.Action);
    v("tool", s.Tool);
    v("arguments", s.Arguments);
  }
};

// opConnectorAnswer is the client's answer to a connector management request.
struct opConnectorAnswer {
  std::optional<bool> IsError;
  std::optional<std::string> Content;
  static constexpr std::string_view kRecordName = "opConnectorAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("isError", s.IsError);
    v("content", s.Content);
  }
};

struct opPreview {
  std::string Format;
  std::optional<bool> FullPage;
  internal::FloatOnly DeviceScaleFactor;
  internal::LenientInt Quality, Width, Height, MaxHeight, MaxEdge;
  std::string URL, Path;
  static constexpr std::string_view kRecordName = "opPreview";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("format", s.Format);
    v("full_page", s.FullPage);
    v("device_scale_factor", s.DeviceScaleFactor);
    v("quality", s.Quality);
    v("width", s.Width);
    v("height", s.Height);
    v("max_height", s.MaxHeight);
    v("max_edge", s.MaxEdge);
    v("url", s.URL);
    v("path", s.Path);
  }
};

struct opPath {
  std::string Path;
  static constexpr std::string_view kRecordName = "opPath";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
  }
};

// mismatchedAt: a member at this path, or inside it, had the wrong kind.
bool mismatchedAt(const std::vector<base::Error>& mismatches, std::string_view path) {
  for (const auto& e : mismatches) {
    const auto* m = base::As<base::record::TypeMismatch>(e);
    if (!m || !m->Path().starts_with(path)) continue;
    const std::string_view rest = std::string_view(m->Path()).substr(path.size());
    if (rest.empty() || rest.front() == '.' || rest.front() == '[') return true;
  }
  return false;
}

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

// sandboxFiles forwards to the sandbox's file operations; a raw read is its own operation there.
class sandboxFiles final : public FileOps {
 public:
  explicit sandboxFiles(std::shared_ptr<const adk::sandbox::exec::FileOps> f) : f_(std::move(f)) {}
  FileReadResult ReadFileDetailed(const std::string& path, std::optional<int64_t> startLine,
                                  std::optional<int64_t> lineLimit, bool raw) override {
    return raw ? f_->ReadFileRaw(path) : f_->ReadFileDetailed(path, startLine, lineLimit);
  }
  FileWriteResult WriteFileDetailed(const std::string& path, const std::string& content,
                                    const std::string& mode) override {
    return f_->WriteFileDetailed(path, content, mode);
  }
  FileEditResult EditFileDetailed(const std::string& path, const std::vector<FileEdit>& edits) override {
    return f_->EditFileDetailed(path, edits);
  }
  base::Result<std::vector<DirEntry>> ListDirDetailed(const std::string& path, const ListDirOptions& opts) override {
    return f_->ListDirDetailed(path, opts);
  }
  FileDownloadResult DownloadFileDetailedContext(const base::Context& ctx, const std::string& url,
                                                 const std::string& dest) override {
    return f_->DownloadFileDetailedContext(ctx, url, dest);
  }
  StatResult StatDetailed(const std::string& path) override { return f_->StatDetailed(path); }

 private:
  std::shared_ptr<const adk::sandbox::exec::FileOps> f_;
};

}  // namespace

std::shared_ptr<FileOps> NewSandboxFileOps(std::shared_ptr<const adk::sandbox::exec::FileOps> files) {
  if (!files) return nullptr;
  return std::make_shared<sandboxFiles>(std::move(files));
}

void LocalOperator::execReadFile(const base::Context&, const OpValue& payload, future& f) {
  adk::extagent::common::ReadFileParams p;
  const Json* d = payload.Doc();
  if (d && d->is_string()) {
    p.Path = d->get<std::string>();
  } else if (auto m = internal::MapPayload<opReadFile>(payload)) {
    p.Path = m->Path;
    p.StartLine = m->StartLine.Value;
    p.LineLimit = m->LineLimit.Value;
    p.Raw = m->Raw.value_or(false);
  } else {
    return f.resolveMap(
        Json{{"err", base::Sprintf("read file payload must be string or map, got %s", internal::TypeOf(payload))}});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  adk::extagent::common::ReadFileResult r = readFile(p);
  Json out = Json::object();
  out["err"] = std::move(r.Err);
  out["path"] = std::move(r.Path);
  out["content"] = std::move(r.Content);
  out["is_truncated"] = r.IsTruncated;
  out["total_chars"] = r.TotalChars;
  out["total_lines"] = r.TotalLines;
  if (p.Raw) out["raw"] = r.Raw;
  f.resolveMap(std::move(out));
}

adk::extagent::common::ReadFileResult LocalOperator::readFile(const adk::extagent::common::ReadFileParams& p) {
  adk::extagent::common::ReadFileResult out;
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  FileReadResult r = p.Raw ? fileOps_->ReadFileDetailed(p.Path, std::nullopt, std::nullopt, true)
                           : fileOps_->ReadFileDetailed(p.Path, p.StartLine, p.LineLimit, false);
  out.Err = std::move(r.Err);
  out.Path = std::move(r.Path);
  out.Content = std::move(r.Content);
  out.IsTruncated = r.IsTruncated;
  out.TotalChars = r.TotalChars;
  out.TotalLines = r.TotalLines;
  out.Raw = p.Raw && r.Raw;
  return out;
}

// ---- the files family, typed

base::Result<adk::extagent::common::ReadFileResult> LocalOperator::ReadFile(
    const base::Context& ctx, const adk::extagent::common::ReadFileParams& p) {
  return runTyped<adk::extagent::common::ReadFileResult>(ctx, adk::extagent::common::ReadFileOp::Kind,
                                                         [&](base::Error&) { return readFile(p); });
}

base::Result<adk::extagent::common::WriteFileResult> LocalOperator::WriteFile(
    const base::Context& ctx, const adk::extagent::common::WriteFileParams& p) {
  return runTyped<adk::extagent::common::WriteFileResult>(ctx, adk::extagent::common::WriteFileOp::Kind,
                                                          [&](base::Error&) { return writeFile(p); });
}

base::Result<adk::extagent::common::EditFileResult> LocalOperator::EditFile(
    const base::Context& ctx, const adk::extagent::common::EditFileParams& p) {
  return runTyped<adk::extagent::common::EditFileResult>(ctx, adk::extagent::common::EditFileOp::Kind,
                                                         [&](base::Error&) { return editFile(p); });
}

base::Result<adk::extagent::common::ListDirResult> LocalOperator::ListDir(
    const base::Context& ctx, const adk::extagent::common::ListDirParams& p) {
  return runTyped<adk::extagent::common::ListDirResult>(
      ctx, adk::extagent::common::ListDirOp::Kind, [&](base::Error& metricErr) { return listDir(p, metricErr); });
}

base::Result<adk::extagent::common::DownloadFileResult> LocalOperator::DownloadFile(
    const base::Context& ctx, const adk::extagent::common::DownloadFileParams& p) {
  return runTyped<adk::extagent::common::DownloadFileResult>(
      ctx, adk::extagent::common::DownloadFileOp::Kind, [&](base::Error&) { return downloadFile(ctx, p); });
}

adk::extagent::common::WriteFileResult LocalOperator::writeFile(const adk::extagent::common::WriteFileParams& p) {
  adk::extagent::common::WriteFileResult out;
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  FileWriteResult r = fileOps_->WriteFileDetailed(p.Path, p.Content, p.Mode);
  out.Err = std::move(r.Err);
  out.Path = std::move(r.Path);
  out.TotalChars = r.TotalChars;
  out.TotalLines = r.TotalLines;
  return out;
}

adk::extagent::common::EditFileResult LocalOperator::editFile(const adk::extagent::common::EditFileParams& p) {
  adk::extagent::common::EditFileResult out;
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  std::vector<FileEdit> edits;
  edits.reserve(p.Edits.size());
  for (const auto& e : p.Edits) edits.push_back(FileEdit{.Find = e.Find, .Replace = e.Replace, .All = e.All});
  FileEditResult r = fileOps_->EditFileDetailed(p.Path, edits);
  out.Err = std::move(r.Err);
  out.Path = std::move(r.Path);
  out.ChangesMade = r.ChangesMade;
  out.LineDelta = r.LineDelta;
  out.CharDelta = r.CharDelta;
  out.LineCount = r.LineCount;
  out.CharCount = r.CharCount;
  for (auto& d : r.EditDetails) {
    out.EditDetails.push_back(
        {.Index = d.Index, .Status = std::move(d.Status), .Count = d.Count, .Summary = std::move(d.Summary)});
  }
  return out;
}

adk::extagent::common::ListDirResult LocalOperator::listDir(const adk::extagent::common::ListDirParams& p,
                                                            base::Error& metricErr) {
  adk::extagent::common::ListDirResult out;
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  auto entries = fileOps_->ListDirDetailed(p.Path, {p.Pattern, p.SortBy, p.SortOrder});
  if (!entries) {
    out.Err = entries.error().Text();
    metricErr = entries.error();
    return out;
  }
  out.Files.reserve(entries->size());
  for (auto& e : *entries) {
    // The answer names a time to the second, in UTC.
    out.Files.push_back({.Name = std::move(e.Name),
                         .Size = e.Size,
                         .ModTime = std::chrono::floor<std::chrono::seconds>(e.ModTime),
                         .IsDirectory = e.IsDir});
  }
  return out;
}

adk::extagent::common::DownloadFileResult LocalOperator::downloadFile(
    const base::Context& ctx, const adk::extagent::common::DownloadFileParams& p) {
  adk::extagent::common::DownloadFileResult out;
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  FileDownloadResult r = fileOps_->DownloadFileDetailedContext(ctx, p.URL, p.Path);
  out.Err = std::move(r.Err);
  out.Path = std::move(r.Path);
  out.Size = r.Size;
  return out;
}

void LocalOperator::execWriteFile(const base::Context&, const OpValue& payload, future& f) {
  auto m = internal::MapPayload<opWriteFile>(payload);
  if (!m) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("write file payload must be map or *writeFilePayload, got %s", internal::TypeOf(payload))}});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  auto r = writeFile({.Path = std::move(m->Path), .Content = std::move(m->Content), .Mode = std::move(m->Mode)});
  f.resolveMap(Json{{"err", std::move(r.Err)},
                    {"path", std::move(r.Path)},
                    {"total_chars", r.TotalChars},
                    {"total_lines", r.TotalLines}});
}

void LocalOperator::execEditFile(const base::Context&, const OpValue& payload, future& f) {
  std::vector<base::Error> mismatches;
  auto m = internal::MapPayload<opEditFile>(payload, &mismatches);
  if (!m) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("edit file payload must be map or *editFilePayload, got %s", internal::TypeOf(payload))}});
  }
  adk::extagent::common::EditFileParams p{.Path = std::move(m->Path)};
  // An edit list with an entry of the wrong kind (or a member of one) is no list at all.
  if (!mismatchedAt(mismatches, "edits")) {
    for (auto& e : m->Edits) p.Edits.push_back({.Find = std::move(e.Find), .Replace = std::move(e.Replace), .All = e.All});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  auto r = editFile(p);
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
  adk::extagent::common::ListDirParams p;
  const Json* d = payload.Doc();
  if (const auto* rec = adk::extagent::common::RecordIn<adk::extagent::common::ListDirParams>(payload)) {
    p = *rec;  // the adapter's record, as it always came
  } else if (d && d->is_string()) {
    p.Path = d->get<std::string>();
  } else {
    const Json doc = payload.ToJSON();
    std::vector<base::Error> mismatches;
    const opListDir m = internal::DocRecord<opListDir>(doc, &mismatches);
    if (!(doc.is_object() || doc.is_null()) || !mismatches.empty()) {
      return f.resolveMap(
          Json{{"err", base::Sprintf("list dir payload must match ListDirParams, got %s", internal::TypeOf(payload))}});
    }
    p = {.Path = m.Path, .Pattern = m.Pattern, .SortBy = m.SortBy, .SortOrder = m.SortOrder};
  }
  base::Error metricErr;
  auto r = listDir(p, metricErr);
  Json files = Json::array();
  for (const auto& e : r.Files) {
    files.push_back(
        Json{{"name", e.Name}, {"size", e.Size}, {"mod_time", utcSeconds(e.ModTime)}, {"is_directory", e.IsDirectory}});
  }
  f.resolveMap(Json{{"err", std::move(r.Err)}, {"files", std::move(files)}}, metricErr);
}

void LocalOperator::execDownload(const base::Context& ctx, const OpValue& payload, future& f) {
  auto m = internal::MapPayload<opDownload>(payload);
  if (!m) {
    return f.resolveMap(Json{
        {"err", base::Sprintf("download file payload must be map or *downloadFilePayload, got %s", internal::TypeOf(payload))}});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  auto r = downloadFile(ctx, {.URL = std::move(m->URL), .Path = std::move(m->Path)});
  f.resolveMap(Json{{"err", std::move(r.Err)}, {"path", std::move(r.Path)}, {"size", r.Size}});
}

// ---- connectors

Json LocalOperator::connectorManage(const base::Context& ctx, const Json& payload) {
  auto req = protocol::NewConnectorManageRequest(payload);
  if (!req) return Json{{"err", req.error().Text()}};
  const ConnectorManageProvider& provider = connectorManageProvider_;
  const std::string& sid = sessionID_;
  if (!provider) return Json{{"err", "Desktop 连接器管理处理器未配置"}};
  auto resp = provider(ctx, sid, *req);
  if (!resp) return Json{{"err", resp.error().Text()}};
  const Json& body = resp->Payload;
  if (body.is_null()) return Json{{"err", "Desktop 连接器管理响应为空"}};
  std::vector<base::Error> mismatches;
  const opConnectorAnswer answer = internal::DocRecord<opConnectorAnswer>(body, &mismatches);
  if (!answer.IsError || mismatchedAt(mismatches, "isError"))
    return Json{{"err", "Desktop 连接器管理响应 isError 字段格式错误"}};
  if (!answer.Content || mismatchedAt(mismatches, "content"))
    return Json{{"err", "Desktop 连接器管理响应 content 字段格式错误"}};
  return Json{{"isError", *answer.IsError}, {"content", *answer.Content}};
}

void LocalOperator::execConnectorManage(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json* m = payload.Doc();
  if (!m || !m->is_object()) {
    return f.resolveMap(Json{{"err", base::Sprintf("connector_manage payload must be map[string]any, got %s",
                                                   internal::TypeOf(payload))}});
  }
  f.resolveMap(connectorManage(ctx, *m));
}

base::Result<adk::extagent::common::ConnectorManageResult> LocalOperator::ConnectorManage(
    const base::Context& ctx, const adk::extagent::common::ConnectorManageParams& p) {
  return runTask<adk::extagent::common::ConnectorManageResult>(
      ctx, adk::extagent::common::ConnectorManageOp::Kind, [this, p](const base::Context& ctx, base::Error&) {
        return internal::Relayed(connectorManage(ctx, internal::RecordJSON(p)));
      });
}

void LocalOperator::execConnector(const base::Context& ctx, const OpValue& payload, future& f) {
  auto m = internal::MapPayload<opConnector>(payload);
  if (!m) {
    return f.resolveMap(
        connectorFailure(base::Sprintf("connector_exec payload must be map[string]any, got %s", internal::TypeOf(payload))));
  }
  adk::extagent::common::ConnectorExecParams p{.Action = m->Action, .ID = m->ID, .Tool = m->Tool};
  if (m->Arguments.is_object()) p.Arguments = base::json::Marshal(m->Arguments);
  base::Error metricErr;
  auto answer = connectorExec(ctx, p, metricErr);
  if (!answer) return f.resolve(OpValue(), answer.error());
  f.resolveMap(std::move(*answer), metricErr);
}

base::Result<adk::extagent::common::ConnectorExecResult> LocalOperator::ConnectorExec(
    const base::Context& ctx, const adk::extagent::common::ConnectorExecParams& p) {
  return runTask<adk::extagent::common::ConnectorExecResult>(
      ctx, adk::extagent::common::ConnectorExecOp::Kind,
      [this, p](const base::Context& ctx,
                base::Error& metricErr) -> base::Result<adk::extagent::common::ConnectorExecResult> {
        auto answer = connectorExec(ctx, p, metricErr);
        if (!answer) return std::unexpected(answer.error());
        return internal::Relayed(std::move(*answer));
      });
}

base::Result<Json> LocalOperator::connectorExec(const base::Context& ctx,
                                                const adk::extagent::common::ConnectorExecParams& p,
                                                base::Error& metricErr) {
  const std::string& id = p.ID;
  const std::string& action = p.Action;
  if (id.empty() || (action != "list" && action != "call")) {
    return connectorFailure("connector_exec requires id and action=list|call");
  }
  const std::string& tool = p.Tool;
  Json args;
  if (p.Arguments) {
    if (auto doc = base::json::Parse(*p.Arguments); doc && doc->is_object()) args = std::move(*doc);
  }
  const ConnectorResolveProvider& resolve = connectorResolveProvider_;
  const std::shared_ptr<ConnectorRouter>& router = connectorRouter_;
  const std::string& sid = sessionID_;
  if (!resolve) return connectorFailure("Desktop 连接器配置解析器未配置");
  if (!router) return connectorFailure("连接器运行时未配置");
  auto conn = resolve(ctx, sid, id);
  if (!conn) return connectorFailure(conn.error().Text());
  if (conn->ID.empty() || conn->Config.empty() || conn->Config == "null") {
    return connectorFailure("Desktop 连接器配置无效");
  }
  const auto approval = ConnectorWriteApproval(ctx);
  if (approval && approval->Request) {
    auto built = adk::runtime::desktop::NewConnectorWriteRequest(conn->ID, conn->Name, tool, args);
    if (!built || conn->Kind != "local" || action != "call" || !(*built == *approval->Request)) {
      return connectorFailure(std::string(adk::runtime::desktop::ConnectorWriteChangedText));
    }
  }
  if (conn->Kind == "local") {
    if (!macConnectors_ || !macConnectors_->Loaded() || !macConnectors_->IsLocalConnector(conn->Name)) {
      return connectorFailure("不支持的 Mac 本地连接器");
    }
    if (action == "call") {
      if (auto err = macConnectors_->Validate(conn->Name, tool, args)) return connectorFailure(err.Text());
      if (macWriteTools().contains(tool) && !approval) {
        auto built = adk::runtime::desktop::NewConnectorWriteRequest(conn->ID, conn->Name, tool, args);
        if (!built) return connectorFailure(built.error().Text());
        return std::unexpected(base::Error(std::make_shared<ConnectorWriteApprovalRequired>(*built)));
      }
    }
  }
  if (std::string category = router->MetricCategory(conn->Name); !category.empty()) {
    if (auto span = rer_over::ollmagent::tracing::SpanFromContext(ctx)) span->SetAttribute("tool.category", category);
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
      metricErr = base::New(text);
      return wrappedConnectorResult(true, text);
    }
    return connectorFailure(text);
  }
  auto text = router->ProcessResult("", *routed, action);
  if (!text) return connectorFailure("处理连接器结果时出错: " + text.error().Text());
  // The connector's own failure stays inside the answer; the log line and metrics still count it.
  if (routed->IsError) metricErr = base::New(*text);
  return wrappedConnectorResult(routed->IsError, *text);
}

// ---- skills

namespace {

// skillNames reads the names of an uninstall from JSON: the text members of a list, trimmed,
// without the empty ones; anything else names none.
std::vector<std::string> skillNames(const Json& m) {
  std::vector<std::string> out;
  const Json* names = base::json::FindMember(m, "names");
  if (!names || !names->is_array()) return out;
  for (const auto& v : *names) {
    if (!v.is_string()) continue;
    if (std::string n(base::TrimSpace(v.get<std::string>())); !n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// skillsAnswer is the answer map of a skills operation; an inspection answers with its report.
Json skillsAnswer(const adk::extagent::common::ManageSkillsResult& r) {
  if (!r.Report.empty()) {
    if (auto doc = base::json::Parse(r.Report); doc && doc->is_object()) return std::move(*doc);
  }
  return base::json::Parse(base::record::Marshal(r).value_or("{}")).value_or(Json::object());
}

}  // namespace

adk::extagent::common::ManageSkillsResult LocalOperator::manageSkills(
    const base::Context& ctx, const adk::extagent::common::ManageSkillsParams& p) {
  if (!skills_) return {.Err = "skill executor not configured"};
  std::optional<std::vector<std::string>> enabled;
  if (skillListContextProvider_ && (p.Action == "list" || p.Action == "install")) {
    base::Context callCtx = ctx;
    base::CancelFunc cancel = [] {};
    if (skillListContextTimeout_ > base::Duration::zero())
      std::tie(callCtx, cancel) = base::WithTimeout(ctx, skillListContextTimeout_);
    auto names = skillListContextProvider_(callCtx, sessionID_, workspaceDir_);
    cancel();
    if (!names) {
      printf(base::Sprintf("[manage_skills] 获取 Desktop enabled_skill_names 失败，跳过 enabled 校验（fail-open）: %s",
                           quillo::internal::diagnosticlog::SafeText(names.error().Text())));
    } else {
      enabled = std::move(*names);  // nothing when the client keeps no list
    }
  }
  return skills_->ExecuteContext(ctx, p, enabled);
}

base::Result<adk::extagent::common::ManageSkillsResult> LocalOperator::ManageSkills(
    const base::Context& ctx, const adk::extagent::common::ManageSkillsParams& p) {
  return runTyped<adk::extagent::common::ManageSkillsResult>(
      ctx, adk::extagent::common::ManageSkillsOp::Kind, [&](base::Error&) { return manageSkills(ctx, p); });
}

void LocalOperator::execSkills(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json* m = payload.Doc();
  if (!m || !m->is_object())
    return f.resolveMap(
        Json{{"err", base::Sprintf("skill payload must be map, got %s", internal::TypeOf(payload))}});
  const adk::extagent::common::ManageSkillsParams p{.Action = base::json::TextMember(*m, "action"),
                                                    .Path = base::json::TextMember(*m, "path"),
                                                    .Names = skillNames(*m)};
  f.resolveMap(skillsAnswer(manageSkills(ctx, p)));
}

// ---- preview and stat

namespace {

int64_t clampOption(const std::optional<int64_t>& v, int64_t def, int64_t lo, int64_t hi) {
  if (!v) return def;
  return std::clamp(*v, lo, hi);
}

// previewRequestOf reads a preview payload as leniently as the operator always has: a number of
// the wrong kind is left out.
adk::extagent::common::RenderFilePreviewParams previewRequestOf(const opPreview& m) {
  return {.Path = m.Path,
          .URL = m.URL,
          .Format = m.Format,
          .FullPage = m.FullPage,
          .DeviceScaleFactor = m.DeviceScaleFactor.Value,
          .Quality = m.Quality.Value,
          .Width = m.Width.Value,
          .Height = m.Height.Value,
          .MaxHeight = m.MaxHeight.Value,
          .MaxEdge = m.MaxEdge.Value};
}

}  // namespace

PreviewOptions PreviewOptionsFor(const adk::extagent::common::RenderFilePreviewParams& m) {
  PreviewOptions o;
  o.Format = base::EqualFold(m.Format, "jpeg") || base::EqualFold(m.Format, "jpg") ? "jpeg" : "png";
  o.ImageFormat = o.Format;
  o.FullPage = m.FullPage.value_or(true);
  o.DeviceScaleFactor = 1.0;
  if (m.DeviceScaleFactor) o.DeviceScaleFactor = std::max(1.0, std::min(3.0, *m.DeviceScaleFactor));
  o.Quality = clampOption(m.Quality, 85, 1, 100);
  o.ImageQuality = o.Quality;
  o.PageWidth = clampOption(m.Width, 1000, 320, 3840);
  o.PageHeight = clampOption(m.Height, 800, 200, 4000);
  o.MaxPageHeight = clampOption(m.MaxHeight, 12000, 1, 30000);
  o.ImageWidth = clampOption(m.Width, 400, 1, 4096);
  o.ImageHeight = clampOption(m.Height, 219, 1, 4096);
  o.ImageMaxEdge = clampOption(m.MaxEdge, 400, 1, 4096);
  return o;
}

PreviewOptions PreviewOptionsFor(const Json& payload) {
  return PreviewOptionsFor(previewRequestOf(internal::DocRecord<opPreview>(payload)));
}

base::Result<adk::extagent::common::RenderFilePreviewResult> LocalOperator::RenderFilePreview(
    const base::Context& ctx, const adk::extagent::common::RenderFilePreviewParams& p) {
  return runTyped<adk::extagent::common::RenderFilePreviewResult>(
      ctx, adk::extagent::common::RenderFilePreviewOp::Kind,
      [&](base::Error& metricErr) { return renderFilePreview(ctx, p, metricErr); });
}

adk::extagent::common::RenderFilePreviewResult LocalOperator::renderFilePreview(
    const base::Context& ctx, const adk::extagent::common::RenderFilePreviewParams& p, base::Error& metricErr) {
  adk::extagent::common::RenderFilePreviewResult out;
  if (!base::TrimSpace(p.URL).empty()) {
    out.Err = "URL previews are not supported by this local operation";
    return out;
  }
  if (base::TrimSpace(p.Path).empty() || !fileOps_) {
    out.Err = "render_file_preview requires an available local path";
    return out;
  }
  StatResult st = fileOps_->StatDetailed(p.Path);
  if (!st.Err.empty()) {
    out.Err = std::move(st.Err);
    return out;
  }
  if (!st.Exists) {
    out.Err = "file does not exist";
    return out;
  }
  const std::shared_ptr<PreviewWorker>& worker = previewWorker_;
  auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(120));
  PageExecutor exec;
  if (worker) {
    exec = [worker](const base::Context& c, const std::string& program,
                    const std::map<std::string, std::string>& env) { return worker->Run(c, program, env); };
  }
  base::Result<RenderedPreview> r =
      renderer_ ? renderer_(rctx, exec, st.Path, PreviewOptionsFor(p))
                : base::Result<RenderedPreview>(std::unexpected(base::New("渲染预览: Python 执行器不可用")));
  cancel();
  if (!r) {
    out.Err = r.error().Text();
    metricErr = r.error();
    return out;
  }
  out.Base64 = std::move(r->Base64);
  out.MimeType = std::move(r->MimeType);
  out.Bytes = r->Bytes;
  return out;
}

void LocalOperator::execFilePreview(const base::Context& ctx, const OpValue& payload, future& f) {
  const Json* doc = payload.Doc();
  if (!doc || !doc->is_object()) return f.resolveMap(Json{{"err", "render_file_preview requires a path"}});
  base::Error metricErr;
  auto r = renderFilePreview(ctx, previewRequestOf(internal::DocRecord<opPreview>(*doc)), metricErr);
  if (!r.Err.empty()) return f.resolveMap(Json{{"err", std::move(r.Err)}}, metricErr);
  f.resolveMap(Json{{"err", ""}, {"base64", std::move(r.Base64)}, {"mime_type", std::move(r.MimeType)}, {"bytes", r.Bytes}});
}

base::Result<adk::extagent::common::StatResult> LocalOperator::Stat(const base::Context& ctx,
                                                                   const adk::extagent::common::StatParams& p) {
  return runTyped<adk::extagent::common::StatResult>(ctx, adk::extagent::common::StatOp::Kind,
                                                     [&](base::Error&) { return statFile(p); });
}

adk::extagent::common::StatResult LocalOperator::statFile(const adk::extagent::common::StatParams& p) {
  adk::extagent::common::StatResult out;
  if (base::TrimSpace(p.Path).empty()) {
    out.Err = "fs_stat requires a non-empty path";
    return out;
  }
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  StatResult st = fileOps_->StatDetailed(p.Path);
  out.Err = std::move(st.Err);
  out.Path = std::move(st.Path);
  out.Exists = st.Exists;
  if (st.Exists) {
    out.Size = st.Size;
    out.IsDir = st.IsDir;
    out.ModTime = std::move(st.ModTime);
  }
  return out;
}

void LocalOperator::execStat(const base::Context&, const OpValue& payload, future& f) {
  adk::extagent::common::StatParams p;
  const Json* d = payload.Doc();
  if (d && d->is_string()) {
    p.Path = d->get<std::string>();
  } else if (auto m = internal::MapPayload<opPath>(payload)) {
    p.Path = std::move(m->Path);
  }
  const bool refused = base::TrimSpace(p.Path).empty() || !fileOps_;
  adk::extagent::common::StatResult st = statFile(p);
  if (refused) return f.resolveMap(Json{{"err", std::move(st.Err)}});
  Json out{{"err", std::move(st.Err)}, {"path", std::move(st.Path)}, {"exists", st.Exists}};
  if (st.Exists) {
    out["size"] = st.Size;
    out["is_dir"] = st.IsDir;
    out["mod_time"] = std::move(st.ModTime);
  }
  f.resolveMap(std::move(out));
}

}  // namespace quillo::core::agent
