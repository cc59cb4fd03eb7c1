// The host's file and code operations as the tools see them, in their least form: the records the
// host answers with and the small interfaces that routines of this package take. The adapter that
// serves them over host operations (and its JSON forms) fills this in; until then tests provide
// their own implementations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/records.h"
#include "adk/sandbox/shell/bash_result.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace adk::extagent::common {

// ---- host operations: the generic protocol through which every side effect reaches the host

// OperationType names a host-operation kind ("bash_exec", "fs_read_file", ...).
using OperationType = std::string;

// OpRecord is a typed record travelling as an operation payload or answer; the host reads it by
// its JSON form, and names its type in refusals.
class OpRecord {
 public:
  virtual ~OpRecord() = default;
  virtual void AppendJSON(nlohmann::json& out) const = 0;
  virtual std::string_view TypeName() const = 0;
};

// OpValue is a payload or an answer: nothing, a JSON document (maps, texts, numbers, lists), or a
// typed record. Copies share the value, which is never changed once made.
class OpValue {
 public:
  OpValue() = default;
  OpValue(nlohmann::json doc);  // NOLINT: a document is a value
  OpValue(std::shared_ptr<const OpRecord> rec) : rec_(std::move(rec)) {}

  bool IsNone() const { return !doc_ && !rec_; }
  // Doc is the document, or null for nothing and for records.
  const nlohmann::json* Doc() const { return doc_.get(); }
  const OpRecord* Record() const { return rec_.get(); }
  // As is the record when it is exactly a T, or null.
  template <class T>
  const T* As() const {
    return rec_ && typeid(*rec_) == typeid(T) ? static_cast<const T*>(rec_.get()) : nullptr;
  }
  // ToJSON is the value's JSON form (null for nothing).
  nlohmann::json ToJSON() const;
  // TypeName names the value's type as the host's refusals print it: "<nil>", "string",
  // "float64", "int", "bool", "map[string]interface {}", "[]interface {}", or the record's name.
  std::string TypeName() const;

 private:
  std::shared_ptr<const nlohmann::json> doc_;
  std::shared_ptr<const OpRecord> rec_;
};

// JSONTypeName is OpValue::TypeName of a document.
std::string JSONTypeName(const nlohmann::json& v);

// Future is the answer of one ended operation; Result blocks until the host resolved it.
class Future {
 public:
  virtual ~Future() = default;
  virtual base::Result<OpValue> Result() = 0;
};

// Operation is one host operation: Start gives the payload, End starts the work and returns its
// future. Content is part of the protocol and unused here.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual base::Error Content(const OpValue& payload) = 0;
  virtual base::Result<std::shared_ptr<Future>> End(const OpValue& payload) = 0;
  virtual base::Error Start(const OpValue& payload) = 0;
};

// OperationHost creates host operations (the NewOperation of a session's context manager).
class OperationHost {
 public:
  virtual ~OperationHost() = default;
  virtual base::Result<std::unique_ptr<Operation>> NewOperation(const base::Context& ctx,
                                                                const OperationType& kind) = 0;
};

// BaseResult starts every result record: Err is the host's failure text, empty on success.
struct BaseResult {
  std::string Err;
  const std::string& Error() const { return Err; }
};

// SandboxBashResult is the host's answer to a shell command: the shell executor's own record.
using SandboxBashResult = adk::sandbox::shell::SandboxBashResult;

struct ReadFileParams {
  std::string Path;
  std::optional<int64_t> StartLine;
  std::optional<int64_t> LineLimit;
  bool Raw = false;
};

struct ReadFileResult : BaseResult {
  std::string Path;
  std::string Content;
  int64_t Size = 0;
  bool IsTruncated = false;
  int64_t TotalChars = 0;
  int64_t TotalLines = 0;
  bool Raw = false;

  static constexpr std::string_view kRecordName = "ReadFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("content", s.Content);
    v("size", s.Size);
    v("is_truncated", s.IsTruncated);
    v("total_chars", s.TotalChars, GoInt);
    v("total_lines", s.TotalLines, GoInt);
    v("raw", s.Raw);
  }
};

struct WriteFileParams {
  std::string Path;
  std::string Content;
  std::string Mode;
};

struct WriteFileResult : BaseResult {
  std::string Path;
  int64_t TotalChars = 0;
  int64_t TotalLines = 0;

  static constexpr std::string_view kRecordName = "WriteFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("total_chars", s.TotalChars, GoInt);
    v("total_lines", s.TotalLines, GoInt);
  }
};

struct EditOperation {
  std::string Find;
  std::string Replace;
  bool All = false;
};

struct EditDetail {
  int64_t Index = 0;
  std::string Status;
  int64_t Count = 0;
  std::string Summary;

  static constexpr std::string_view kRecordName = "EditDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("index", s.Index, GoInt);
    v("status", s.Status);
    v("count", s.Count, GoInt);
    v("summary", s.Summary);
  }
};

struct EditFileResult : BaseResult {
  std::string Path;
  int64_t ChangesMade = 0;
  int64_t LineDelta = 0;
  int64_t CharDelta = 0;
  int64_t LineCount = 0;
  int64_t CharCount = 0;
  std::vector<EditDetail> EditDetails;

  static constexpr std::string_view kRecordName = "EditFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("changes_made", s.ChangesMade, GoInt);
    v("line_delta", s.LineDelta, GoInt);
    v("char_delta", s.CharDelta, GoInt);
    v("line_count", s.LineCount, GoInt);
    v("char_count", s.CharCount, GoInt);
    v("edit_details", s.EditDetails);
  }
};

struct ListDirParams {
  std::string Path;
  std::string Pattern;
  std::string SortBy;
  std::string SortOrder;

  static constexpr std::string_view kRecordName = "ListDirParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("pattern", s.Pattern, OmitEmpty);
    v("sort_by", s.SortBy, OmitEmpty);
    v("sort_order", s.SortOrder, OmitEmpty);
  }
};

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  base::Time ModTime;
  bool IsDirectory = false;

  static constexpr std::string_view kRecordName = "FileInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("size", s.Size);
    v("mod_time", s.ModTime);
    v("is_directory", s.IsDirectory);
  }
};

struct ListDirResult : BaseResult {
  std::vector<FileInfo> Files;

  static constexpr std::string_view kRecordName = "ListDirResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("files", s.Files);
  }
};

struct DownloadFileParams {
  std::string URL;
  std::string Path;
};

struct DownloadFileResult : BaseResult {
  std::string Path;
  int64_t Size = 0;

  static constexpr std::string_view kRecordName = "DownloadFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("size", s.Size);
  }
};

// ComponentData is a component a Python run asked to show; Payload is raw JSON.
struct ComponentData {
  std::string Type;
  std::string Payload;

  static constexpr std::string_view kRecordName = "ComponentData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("payload", s.Payload, base::record::AnyValue);
  }
};

struct JupyterResult : BaseResult {
  std::string Output;
  std::string SessionState;
  std::string OutputFile;
  int64_t OutputCharCount = 0;
  int64_t OutputLineCount = 0;
  std::vector<std::string> Images;
  std::vector<ComponentData> Components;

  static constexpr std::string_view kRecordName = "JupyterResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("output", s.Output);
    v("session_state", s.SessionState);
    v("output_file", s.OutputFile);
    v("output_char_count", s.OutputCharCount, GoInt);
    v("output_line_count", s.OutputLineCount, GoInt);
    v("images", s.Images);
    v("components", s.Components);
  }
};

// ---- wiki pages, project insights and the parent id: stores a host offers

struct PageContent {
  bool Cached = false;
  std::string Content;
  int64_t Updated = 0;  // Unix seconds
};

struct PageMeta {
  int64_t Updated = 0;
  std::string Path;
  std::string Title;
  std::string Summary;
  double Score = 0;
  std::string Snippet;

  static constexpr std::string_view kRecordName = "PageMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("updated", s.Updated, OmitEmpty);
    v("path", s.Path);
    v("title", s.Title);
    v("summary", s.Summary);
    v("score", s.Score, OmitEmpty);
    v("snippet", s.Snippet, OmitEmpty);
  }
};

struct ProjectInsight {
  std::string ProjectID;
  std::string InsightContent;
  std::map<std::string, int64_t> SessionRounds;
  int64_t LastRunAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// The stores' sentinel errors, compared by identity.
extern const base::Error ErrWikiPageConflict;        // "wiki page conflict"
extern const base::Error ErrWikiPageNotFound;        // "wiki page not found"
extern const base::Error ErrWikiPatchNotFound;       // "wiki patch: old_text not found in page"
extern const base::Error ErrWikiPatchAmbiguous;      // "wiki patch: old_text matches multiple locations"
extern const base::Error ErrWikiFrontMatterInvalid;  // "wiki page: invalid front matter"
extern const base::Error ErrProjectInsightNotFound;  // "project insight not found"

// PageListing is ListPages' answer: the pages and whether more exist.
struct PageListing {
  std::vector<PageMeta> Pages;
  bool More = false;
};

// CachedPageSearch is a search answer that may come from a local copy: Cached is set when the
// cloud was unavailable and the hits may be outdated.
struct CachedPageSearch {
  std::vector<PageMeta> Pages;
  bool Cached = false;
};

// CachedPageSearcher is offered by a page store that can fall back to a local copy when searching.
class CachedPageSearcher {
 public:
  virtual ~CachedPageSearcher() = default;
  virtual base::Result<CachedPageSearch> SearchPagesWithCache(const base::Context& ctx, const std::string& query,
                                                              int64_t limit) = 0;
};

class WikiPageStore {
 public:
  virtual ~WikiPageStore() = default;
  // CachedSearch is the store's searcher with a local fallback, or null when it has none.
  virtual CachedPageSearcher* CachedSearch() { return nullptr; }
  virtual base::Error AddPage(const base::Context& ctx, const std::string& path, const std::string& content) = 0;
  virtual base::Result<PageListing> ListPages(const base::Context& ctx) = 0;
  virtual base::Error PatchPage(const base::Context& ctx, const std::string& path, const std::string& oldText,
                                const std::string& newText, const std::vector<bool>& flags = {}) = 0;
  virtual base::Result<PageContent> ReadPage(const base::Context& ctx, const std::string& path,
                                             const std::vector<bool>& flags = {}) = 0;
  virtual base::Result<PageContent> RemovePage(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<std::vector<PageMeta>> SearchPages(const base::Context& ctx, const std::string& query,
                                                          int64_t limit) = 0;
};

class ProjectInsightStore {
 public:
  virtual ~ProjectInsightStore() = default;
  virtual base::Result<ProjectInsight> ReadProjectInsight(const base::Context& ctx, const std::string& projectID) = 0;
  virtual base::Result<ProjectInsight> UpdateProjectInsight(const base::Context& ctx, const std::string& projectID,
                                                            const std::string& content) = 0;
};

// ParentIDProvider names the agent-UI component new components of the run are attached under.
class ParentIDProvider {
 public:
  virtual ~ParentIDProvider() = default;
  virtual std::string GetParentID() = 0;
};

// SandboxStatusProvider tells whether the host's command sandbox is usable.
class SandboxStatusProvider {
 public:
  virtual ~SandboxStatusProvider() = default;
  virtual bool SandboxStatus() = 0;
};

// ---- parameter records of the typed operations

struct BashExecParams {
  std::string Command;
  std::string Brief;
  bool RunInBackground = false;

  static constexpr std::string_view kRecordName = "BashExecParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("command", s.Command);
    v("brief", s.Brief, OmitEmpty);
    v("run_in_background", s.RunInBackground, OmitEmpty);
  }
};

using PermissionType = std::string;

struct PermissionRequestData {
  PermissionType Type;
  std::string Brief;
  std::string Command;
  std::vector<std::string> Paths;

  static constexpr std::string_view kRecordName = "PermissionRequestData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("brief", s.Brief, OmitEmpty);
    v("command", s.Command, OmitEmpty);
    v("paths", s.Paths, OmitEmpty);
  }
};

struct AwaitExecParams {
  int64_t TaskID = 0;
  int64_t Timeout = 0;  // seconds
  int64_t MaxTokens = 0;
  bool Terminate = false;
};

struct BashAuthResult : BaseResult {
  bool Granted = false;

  static constexpr std::string_view kRecordName = "BashAuthResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("granted", s.Granted);
  }
};

using AwaitStatus = std::string;

struct AwaitResult : BaseResult {
  AwaitStatus Status;
  std::string Output;
  int64_t TaskID = 0;

  static constexpr std::string_view kRecordName = "AwaitResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("status", s.Status);
    v("output", s.Output);
    v("task_id", s.TaskID, GoInt);
  }
};

struct PipInstallResult : BaseResult {
  std::string Output;

  static constexpr std::string_view kRecordName = "PipInstallResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("output", s.Output);
  }
};

namespace internal {
// RecordDocument is a record's JSON form as a document (through the record codec).
void RecordDocument(std::string_view encoded, nlohmann::json& out);
}  // namespace internal

// How the host's refusals name the records that travel as operation values.
std::string_view RecordTypeName(const BashExecParams*);
std::string_view RecordTypeName(const PermissionRequestData*);
std::string_view RecordTypeName(const ListDirParams*);
std::string_view RecordTypeName(const SandboxBashResult*);

// TypedRecord carries a record as an operation value.
template <class T>
class TypedRecord final : public OpRecord {
 public:
  explicit TypedRecord(T v) : v_(std::move(v)) {}
  const T& Value() const { return v_; }
  void AppendJSON(nlohmann::json& out) const override {
    internal::RecordDocument(base::record::Marshal(v_).value(), out);
  }
  std::string_view TypeName() const override { return RecordTypeName(static_cast<const T*>(nullptr)); }

 private:
  T v_;
};

template <class T>
OpValue RecordValue(T v) {
  return OpValue(std::shared_ptr<const OpRecord>(std::make_shared<TypedRecord<T>>(std::move(v))));
}
// RecordIn is the record of type T the value carries, or null.
template <class T>
const T* RecordIn(const OpValue& v) {
  auto r = v.As<TypedRecord<T>>();
  return r ? &r->Value() : nullptr;
}

// PptxTemplateFS is what fetching presentation templates writes through. A failure of the
// operation protocol is the error; a failure of the work is the record's Err.
class PptxTemplateFS {
 public:
  virtual ~PptxTemplateFS() = default;
  virtual base::Result<DownloadFileResult> DownloadFile(const base::Context& ctx,
                                                        const DownloadFileParams& p) = 0;
  virtual base::Result<WriteFileResult> WriteFile(const base::Context& ctx, const WriteFileParams& p) = 0;
};

// VirtualOSFileSystem is the file subset of the host's operations; image loading reads through it.
class VirtualOSFileSystem {
 public:
  virtual ~VirtualOSFileSystem() = default;
  virtual base::Result<DownloadFileResult> DownloadFile(const base::Context& ctx,
                                                        const DownloadFileParams& p) = 0;
  virtual base::Result<EditFileResult> EditFile(const base::Context& ctx, const std::string& path,
                                                const std::vector<EditOperation>& ops) = 0;
  virtual base::Result<ListDirResult> ListDir(const base::Context& ctx, const ListDirParams& p) = 0;
  virtual base::Result<ReadFileResult> ReadFile(const base::Context& ctx, const ReadFileParams& p) = 0;
  virtual base::Result<WriteFileResult> WriteFile(const base::Context& ctx, const WriteFileParams& p) = 0;
};

// PptxTemplateExtractor is offered by a template file system that can also run Python (full
// access); fetching a template with extraction looks for it.
class PptxTemplateExtractor {
 public:
  virtual ~PptxTemplateExtractor() = default;
  virtual base::Result<JupyterResult> ExecPython(const base::Context& ctx, const std::string& code,
                                                 const std::string& brief) = 0;
};

// ---- the execution-context adapter: what tools hold

struct URLContent {
  std::string URL;
  std::string Title;
  std::string Content;
  int64_t ContentLength = 0;
  bool Success = false;
};
using URLContents = std::vector<std::shared_ptr<URLContent>>;

// HostUser is the signed-in user as the host names it.
struct HostUser {
  std::string ID;
  std::string Name;
};

// HostModelConfig is the host's answer about the model of an agent: its configuration, the
// thinking type and the model tier (the backend model name, or the direct model's name).
struct HostModelConfig {
  rer_over::ollmagent::llm::ModelConfig Config;
  std::string Thinking;
  std::string Tier;
};

// ContextManager is the host's own runtime services that the adapter forwards unchanged. The
// services agent builders ask for answer "nothing known" unless the host says more.
class ContextManager {
 public:
  virtual ~ContextManager() = default;
  // HistoryMessages: the session's stored agent-UI events, oldest first.
  virtual EventList HistoryMessages() { return {}; }
  virtual rer_over::qvoclients::credentials::CredentialPtr GetCredential() { return nullptr; }
  virtual std::optional<HostUser> CurrentUser() { return std::nullopt; }
  // GetModelConfig: without a model configurer an empty configuration, thinking "disabled".
  virtual base::Result<HostModelConfig> GetModelConfig(const base::Context&, const std::string& /*agent*/,
                                                       const std::string& /*scene*/) {
    return HostModelConfig{.Thinking = "disabled"};
  }
  virtual rer_over::ollmagent::llm::GatewayParameters GetGatewayParams(const base::Context&,
                                                                       const std::string& /*product*/,
                                                                       const std::string& /*intention*/,
                                                                       const std::string& /*extra*/) {
    return {};
  }
  // NewRetrier: a retrier of model calls, or null for the agent's own.
  virtual rer_over::ollmagent::agents::RetrierPtr NewRetrier() { return nullptr; }
  // NewCacheController: the prompt-cache controller for a model; the no-op one by default.
  virtual rer_over::ollmagent::agents::CacheControllerPtr NewCacheController(const base::Context&,
                                                                             const std::string& /*vendor*/,
                                                                             const std::string& /*model*/) {
    return rer_over::ollmagent::agents::NopCacheController();
  }
  virtual std::string ClientType() = 0;
  virtual void Close() = 0;
  virtual std::string GetObjectKey(const std::string& name) = 0;
  virtual std::string ID() = 0;
  virtual std::string Language() = 0;
  virtual std::string Mode() = 0;
  virtual std::string SessionID() = 0;
  virtual std::string SourceType() = 0;
  virtual URLContents URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) = 0;
};

// URLFetcherWithBrief is offered by hosts that can summarise fetched pages for a brief.
class URLFetcherWithBrief {
 public:
  virtual ~URLFetcherWithBrief() = default;
  virtual URLContents URLFetchWithBrief(const base::Context& ctx, const std::string& brief,
                                        const std::vector<std::string>& urls) = 0;
};

// FetchURLs fetches with the brief when the fetcher can, plainly when the brief is empty, and
// otherwise answers each URL with a note that summaries are not supported.
URLContents FetchURLs(const base::Context& ctx, ContextManager& fetcher, const std::string& brief,
                      const std::vector<std::string>& urls);

// LocalExecutionContextManager is what a host must be to be wrapped: it creates operations, keeps
// wiki pages and names the parent id; it must also be a ContextManager.
class FileExecutor;
class ShellExecutor;
class PythonCodeExecutor;
class ClientRequestExecutor;
class LocalExecutionContextManager : public OperationHost, public WikiPageStore, public ParentIDProvider {
 public:
  // The host's in-process executor of each family (host_operations.h), or null: then the
  // family's operations go through NewOperation.
  virtual FileExecutor* Files() { return nullptr; }
  virtual ShellExecutor* Shell() { return nullptr; }
  virtual PythonCodeExecutor* Python() { return nullptr; }
  virtual ClientRequestExecutor* ClientRequests() { return nullptr; }
};

// ExecutionContextManager is every side effect and host service a tool reaches.
class ExecutionContextManager : public VirtualOSFileSystem,
                                public PptxTemplateFS,
                                public PptxTemplateExtractor,
                                public WikiPageStore,
                                public ParentIDProvider,
                                public SandboxStatusProvider,
                                public OperationHost,
                                public ContextManager,
                                public URLFetcherWithBrief {
 public:
  // Both file subsets name these two; one operation serves both.
  base::Result<DownloadFileResult> DownloadFile(const base::Context& ctx, const DownloadFileParams& p) override = 0;
  base::Result<WriteFileResult> WriteFile(const base::Context& ctx, const WriteFileParams& p) override = 0;
  virtual base::Result<AwaitResult> ExecAwaitProcess(const base::Context& ctx, const AwaitExecParams& p) = 0;
  virtual base::Result<SandboxBashResult> ExecBash(const base::Context& ctx, const BashExecParams& p) = 0;
  virtual base::Result<BashAuthResult> ExecBashAuth(const base::Context& ctx, const PermissionRequestData& p) = 0;
  virtual base::Result<SandboxBashResult> ExecBashSandbox(const base::Context& ctx, const BashExecParams& p) = 0;
  virtual base::Result<JupyterResult> ExecPythonSandbox(const base::Context& ctx, const std::string& code,
                                                        const std::string& brief) = 0;
  virtual base::Result<PipInstallResult> PipInstall(const base::Context& ctx, const std::vector<std::string>& packages,
                                                    bool upgrade, const std::string& indexURL) = 0;
  // ProjectInsightStore is the host's store, or null when it offers none.
  virtual ProjectInsightStore* ProjectInsightStoreOf() = 0;
};

// ExecutionContextManagerWrapper makes the adapter over a host; it fails with "harness: host must
// provide runtime.ContextManager" when the host is absent or no ContextManager.
base::Result<std::shared_ptr<ExecutionContextManager>> ExecutionContextManagerWrapper(
    const base::Context& ctx, std::shared_ptr<LocalExecutionContextManager> host);

}  // namespace adk::extagent::common
