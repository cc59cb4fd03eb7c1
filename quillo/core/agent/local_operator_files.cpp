// The files family of the local operator: read, write, edit, list, download and stat.
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "adk/sandbox/accessmap/open_read.h"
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
// hostView: a call the user approved to act outside the sandbox (or one of full access) reads
// paths as the host's while it is served, as the commands approved so do.
struct hostView : adk::sandbox::accessmap::HostViewScope {
  explicit hostView(const base::Context& ctx) : HostViewScope(adk::sandbox::accessmap::HostViewOf(ctx)) {}
};
}  // namespace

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

struct opPath {
  std::string Path;
  static constexpr std::string_view kRecordName = "opPath";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
  }
};

// sandboxFiles forwards to the sandbox's file operations; a raw read is its own operation there.
class sandboxFiles final : public FileOps {
 public:
  explicit sandboxFiles(std::shared_ptr<const adk::sandbox::exec::FileOps> f) : f_(std::move(f)) {}
  FileReadResult ReadFileDetailed(const base::Context& ctx, const std::string& path, std::optional<int64_t> startLine,
                                  std::optional<int64_t> lineLimit, bool raw) override {
    return raw ? f_->ReadFileRaw(ctx, path) : f_->ReadFileDetailed(ctx, path, startLine, lineLimit);
  }
  FileWriteResult WriteFileDetailed(const base::Context& ctx, const std::string& path, const std::string& content,
                                    const std::string& mode) override {
    return f_->WriteFileDetailed(ctx, path, content, mode);
  }
  FileEditResult EditFileDetailed(const base::Context& ctx, const std::string& path,
                                  const std::vector<FileEdit>& edits) override {
    return f_->EditFileDetailed(ctx, path, edits);
  }
  base::Result<std::vector<DirEntry>> ListDirDetailed(const base::Context& ctx, const std::string& path,
                                                      const ListDirOptions& opts) override {
    return f_->ListDirDetailed(ctx, path, opts);
  }
  FileDownloadResult DownloadFileDetailedContext(const base::Context& ctx, const std::string& url,
                                                 const std::string& dest) override {
    return f_->DownloadFileDetailedContext(ctx, url, dest);
  }
  StatResult StatDetailed(const base::Context& ctx, const std::string& path) override {
    return f_->StatDetailed(ctx, path);
  }
  FileShareResult ShareCopyDetailed(const base::Context& ctx, const std::string& path) override {
    return f_->ShareCopyDetailed(ctx, path);
  }
  base::Error Close() override { return f_->Close(); }

 private:
  std::shared_ptr<const adk::sandbox::exec::FileOps> f_;
};

}  // namespace

std::shared_ptr<FileOps> NewSandboxFileOps(std::shared_ptr<const adk::sandbox::exec::FileOps> files) {
  if (!files) return nullptr;
  return std::make_shared<sandboxFiles>(std::move(files));
}

template <>
void LocalOperator::serve(op<adk::extagent::common::ReadFileOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const hostView view(ctx);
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
  adk::extagent::common::ReadFileResult r = readFile(ctx, p);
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

adk::extagent::common::ReadFileResult LocalOperator::readFile(const base::Context& ctx,
                                                             const adk::extagent::common::ReadFileParams& p) {
  adk::extagent::common::ReadFileResult out;
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  FileReadResult r = p.Raw ? fileOps_->ReadFileDetailed(ctx, p.Path, std::nullopt, std::nullopt, true)
                           : fileOps_->ReadFileDetailed(ctx, p.Path, p.StartLine, p.LineLimit, false);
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

template <>
base::Result<adk::extagent::common::ReadFileResult> LocalOperator::typed<adk::extagent::common::ReadFileOp>(
    const base::Context& ctx, const adk::extagent::common::ReadFileParams& p) {
  return runTyped<adk::extagent::common::ReadFileResult>(ctx, adk::extagent::common::ReadFileOp::Kind,
                                                         [&](base::Error&) {
                                                           const hostView view(ctx);
                                                           return readFile(ctx, p);
                                                         });
}

template <>
base::Result<adk::extagent::common::WriteFileResult> LocalOperator::typed<adk::extagent::common::WriteFileOp>(
    const base::Context& ctx, const adk::extagent::common::WriteFileParams& p) {
  return runTyped<adk::extagent::common::WriteFileResult>(ctx, adk::extagent::common::WriteFileOp::Kind,
                                                          [&](base::Error&) {
                                                            const hostView view(ctx);
                                                            return writeFile(ctx, p);
                                                          });
}

template <>
base::Result<adk::extagent::common::EditFileResult> LocalOperator::typed<adk::extagent::common::EditFileOp>(
    const base::Context& ctx, const adk::extagent::common::EditFileParams& p) {
  return runTyped<adk::extagent::common::EditFileResult>(ctx, adk::extagent::common::EditFileOp::Kind,
                                                         [&](base::Error&) {
                                                           const hostView view(ctx);
                                                           return editFile(ctx, p);
                                                         });
}

template <>
base::Result<adk::extagent::common::ListDirResult> LocalOperator::typed<adk::extagent::common::ListDirOp>(
    const base::Context& ctx, const adk::extagent::common::ListDirParams& p) {
  return runTyped<adk::extagent::common::ListDirResult>(
      ctx, adk::extagent::common::ListDirOp::Kind, [&](base::Error& metricErr) {
        const hostView view(ctx);
        return listDir(ctx, p, metricErr);
      });
}

template <>
base::Result<adk::extagent::common::DownloadFileResult> LocalOperator::typed<adk::extagent::common::DownloadFileOp>(
    const base::Context& ctx, const adk::extagent::common::DownloadFileParams& p) {
  return runTyped<adk::extagent::common::DownloadFileResult>(
      ctx, adk::extagent::common::DownloadFileOp::Kind, [&](base::Error&) { return downloadFile(ctx, p); });
}

adk::extagent::common::WriteFileResult LocalOperator::writeFile(const base::Context& ctx,
                                                               const adk::extagent::common::WriteFileParams& p) {
  adk::extagent::common::WriteFileResult out;
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  FileWriteResult r = fileOps_->WriteFileDetailed(ctx, p.Path, p.Content, p.Mode);
  out.Err = std::move(r.Err);
  out.Path = std::move(r.Path);
  out.TotalChars = r.TotalChars;
  out.TotalLines = r.TotalLines;
  return out;
}

adk::extagent::common::EditFileResult LocalOperator::editFile(const base::Context& ctx,
                                                             const adk::extagent::common::EditFileParams& p) {
  adk::extagent::common::EditFileResult out;
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  std::vector<FileEdit> edits;
  edits.reserve(p.Edits.size());
  for (const auto& e : p.Edits) edits.push_back(FileEdit{.Find = e.Find, .Replace = e.Replace, .All = e.All});
  FileEditResult r = fileOps_->EditFileDetailed(ctx, p.Path, edits);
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

adk::extagent::common::ListDirResult LocalOperator::listDir(const base::Context& ctx,
                                                            const adk::extagent::common::ListDirParams& p,
                                                            base::Error& metricErr) {
  adk::extagent::common::ListDirResult out;
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  auto entries = fileOps_->ListDirDetailed(ctx, p.Path, {p.Pattern, p.SortBy, p.SortOrder});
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

template <>
void LocalOperator::serve(op<adk::extagent::common::WriteFileOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const hostView view(ctx);
  auto m = internal::MapPayload<opWriteFile>(payload);
  if (!m) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("write file payload must be map or *writeFilePayload, got %s", internal::TypeOf(payload))}});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  auto r = writeFile(ctx, {.Path = std::move(m->Path), .Content = std::move(m->Content), .Mode = std::move(m->Mode)});
  f.resolveMap(Json{{"err", std::move(r.Err)},
                    {"path", std::move(r.Path)},
                    {"total_chars", r.TotalChars},
                    {"total_lines", r.TotalLines}});
}

template <>
void LocalOperator::serve(op<adk::extagent::common::EditFileOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const hostView view(ctx);
  std::vector<base::Error> mismatches;
  auto m = internal::MapPayload<opEditFile>(payload, &mismatches);
  if (!m) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("edit file payload must be map or *editFilePayload, got %s", internal::TypeOf(payload))}});
  }
  adk::extagent::common::EditFileParams p{.Path = std::move(m->Path)};
  // An edit list with an entry of the wrong kind (or a member of one) is no list at all.
  if (!internal::MismatchedAt(mismatches, "edits")) {
    for (auto& e : m->Edits) p.Edits.push_back({.Find = std::move(e.Find), .Replace = std::move(e.Replace), .All = e.All});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  auto r = editFile(ctx, p);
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

template <>
void LocalOperator::serve(op<adk::extagent::common::ListDirOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const hostView view(ctx);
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
  auto r = listDir(ctx, p, metricErr);
  Json files = Json::array();
  for (const auto& e : r.Files) {
    files.push_back(
        Json{{"name", e.Name}, {"size", e.Size}, {"mod_time", utcSeconds(e.ModTime)}, {"is_directory", e.IsDirectory}});
  }
  f.resolveMap(Json{{"err", std::move(r.Err)}, {"files", std::move(files)}}, metricErr);
}

template <>
void LocalOperator::serve(op<adk::extagent::common::DownloadFileOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  auto m = internal::MapPayload<opDownload>(payload);
  if (!m) {
    return f.resolveMap(Json{
        {"err", base::Sprintf("download file payload must be map or *downloadFilePayload, got %s", internal::TypeOf(payload))}});
  }
  if (!fileOps_) return f.resolveMap(Json{{"err", "filesystem is not available"}});
  auto r = downloadFile(ctx, {.URL = std::move(m->URL), .Path = std::move(m->Path)});
  f.resolveMap(Json{{"err", std::move(r.Err)}, {"path", std::move(r.Path)}, {"size", r.Size}});
}

// ---- stat

template <>
base::Result<adk::extagent::common::StatResult> LocalOperator::typed<adk::extagent::common::StatOp>(
    const base::Context& ctx, const adk::extagent::common::StatParams& p) {
  return runTyped<adk::extagent::common::StatResult>(ctx, adk::extagent::common::StatOp::Kind,
                                                     [&](base::Error&) {
                                                       const hostView view(ctx);
                                                       return statFile(ctx, p);
                                                     });
}

adk::extagent::common::StatResult LocalOperator::statFile(const base::Context& ctx,
                                                         const adk::extagent::common::StatParams& p) {
  adk::extagent::common::StatResult out;
  if (base::TrimSpace(p.Path).empty()) {
    out.Err = "fs_stat requires a non-empty path";
    return out;
  }
  if (!fileOps_) {
    out.Err = "filesystem is not available";
    return out;
  }
  StatResult st = fileOps_->StatDetailed(ctx, p.Path);
  out.Err = std::move(st.Err);
  out.Path = std::move(st.Path);
  out.HostPath = std::move(st.HostPath);
  out.Exists = st.Exists;
  if (st.Exists) {
    out.Size = st.Size;
    out.IsDir = st.IsDir;
    out.ModTime = std::move(st.ModTime);
  }
  return out;
}

template <>
void LocalOperator::serve(op<adk::extagent::common::StatOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const hostView view(ctx);
  adk::extagent::common::StatParams p;
  const Json* d = payload.Doc();
  if (d && d->is_string()) {
    p.Path = d->get<std::string>();
  } else if (auto m = internal::MapPayload<opPath>(payload)) {
    p.Path = std::move(m->Path);
  }
  const bool refused = base::TrimSpace(p.Path).empty() || !fileOps_;
  adk::extagent::common::StatResult st = statFile(ctx, p);
  if (refused) return f.resolveMap(Json{{"err", std::move(st.Err)}});
  Json out{{"err", std::move(st.Err)}, {"path", std::move(st.Path)}, {"exists", st.Exists}};
  if (st.Exists) {
    out["size"] = st.Size;
    out["is_dir"] = st.IsDir;
    out["mod_time"] = std::move(st.ModTime);
  }
  if (!st.HostPath.empty()) out["host_path"] = std::move(st.HostPath);
  f.resolveMap(std::move(out));
}

// ---- share copy

namespace {

// shareCopy is the share's copy of what p names, made by the session's file operations.
adk::extagent::common::ShareCopyResult shareCopy(FileOps* files, const base::Context& ctx,
                                                 const adk::extagent::common::ShareCopyParams& p) {
  adk::extagent::common::ShareCopyResult out;
  if (base::TrimSpace(p.Path).empty()) {
    out.Err = "fs_share_copy requires a non-empty path";
    return out;
  }
  if (!files) {
    out.Err = "filesystem is not available";
    return out;
  }
  FileShareResult r = files->ShareCopyDetailed(ctx, p.Path);
  out.Err = std::move(r.Err);
  out.Path = std::move(r.Path);
  out.Copy = std::move(r.Copy);
  out.Size = r.Size;
  return out;
}

}  // namespace

template <>
base::Result<adk::extagent::common::ShareCopyResult> LocalOperator::typed<adk::extagent::common::ShareCopyOp>(
    const base::Context& ctx, const adk::extagent::common::ShareCopyParams& p) {
  return runTyped<adk::extagent::common::ShareCopyResult>(ctx, adk::extagent::common::ShareCopyOp::Kind,
                                                          [&](base::Error&) {
                                                            const hostView view(ctx);
                                                            return shareCopy(fileOps_.get(), ctx, p);
                                                          });
}

template <>
void LocalOperator::serve(op<adk::extagent::common::ShareCopyOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const hostView view(ctx);
  adk::extagent::common::ShareCopyParams p;
  const Json* d = payload.Doc();
  if (d && d->is_string()) {
    p.Path = d->get<std::string>();
  } else if (auto m = internal::MapPayload<opPath>(payload)) {
    p.Path = std::move(m->Path);
  }
  auto r = shareCopy(fileOps_.get(), ctx, p);
  f.resolveMap(Json{{"err", std::move(r.Err)}, {"path", std::move(r.Path)}, {"copy", std::move(r.Copy)}, {"size", r.Size}});
}

}  // namespace quillo::core::agent
