#include "adk/extagent/toolpack/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/payloads/desktop_payloads.h"
#include "adk/extagent/images/image_load.h"
#include "adk/extagent/common/os_path.h"
#include "adk/extagent/common/permission.h"
#include "adk/extagent/payloads/preview_payloads.h"
#include "adk/extagent/prompt/file_texts.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/accessmap/open_read.h"
#include "adk/sandbox/exec/paths.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::toolpack::file {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace prompt = adk::extagent::prompt;

constexpr std::string_view fileNotFoundUserErr = "未找到匹配的文本";

// hostViewChannel is ch for a call the user approved to act outside the sandbox (full access, a
// turn's grant, an approved write): its operations read paths as the host's, as the commands
// approved so do, not through the sandbox's own /tmp.
class hostViewChannel final : public agents::ForwardingChannel {
 public:
  explicit hostViewChannel(agents::Channel& ch) : ForwardingChannel(ch) {}
  base::Context Context() const override { return sandbox::accessmap::WithHostView(Inner().Context()); }
};

// The card payloads of the read, edit and approval cards.
struct readStartPayload {
  std::string Path, Brief;
  static constexpr std::string_view kRecordName = "ReadFileStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("brief", s.Brief, base::record::OmitEmpty);
  }
};
struct readEndPayload {
  std::string Err, Path, Content;
  int64_t ContentLength = 0, TotalChars = 0, TotalLines = 0;
  bool IsTruncated = false;
  static constexpr std::string_view kRecordName = "ReadFileEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err, base::record::OmitEmpty);
    v("path", s.Path);
    v("content", s.Content, base::record::OmitEmpty);
    v("content_length", s.ContentLength);
    v("total_chars", s.TotalChars, base::record::OmitEmpty);
    v("total_lines", s.TotalLines, base::record::OmitEmpty);
    v("is_truncated", s.IsTruncated);
  }
};
struct editStartPayload {
  std::string Path, Brief;
  static constexpr std::string_view kRecordName = "EditFileStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("brief", s.Brief, base::record::OmitEmpty);
  }
};
struct editEndPayload {
  std::string ToolResponse, Err, Path;
  int64_t ChangesMade = 0, CharCount = 0;
  base::record::JSONList<common::EditDetail> EditDetails;
  static constexpr std::string_view kRecordName = "EditFileEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tool_response", s.ToolResponse, base::record::OmitEmpty);
    v("err", s.Err, base::record::OmitEmpty);
    v("path", s.Path);
    v("changes_made", s.ChangesMade);
    v("char_count", s.CharCount);
    v("edit_details", s.EditDetails);
  }
};

template <class T>
v3::Value payloadOf(const T& rec) {
  auto out = base::record::Marshal(rec);
  if (!out) return std::monostate{};
  return v3::RawJSON{std::move(*out)};
}

agents::ToolOutput text(std::string s) { return {llm::MakeContent<llm::TextContent>(std::move(s)), {}}; }

struct extensionHint {
  std::string_view Skill, Tool;
};

const std::map<std::string, extensionHint, std::less<>>& unsupportedExtensionTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, extensionHint, std::less<>>;
    auto add = [&](std::initializer_list<std::string_view> exts, extensionHint h) {
      for (auto e : exts) (*t)[std::string(e)] = h;
    };
    add({".docx"}, {"docx", ""});
    add({".xlsx", ".xlsm", ".xls"}, {"xlsx", ""});
    add({".pptx"}, {"pptx", ""});
    add({".pdf"}, {"pdf", ""});
    add({".wav", ".wave", ".mp3", ".aac", ".amr", ".m4a", ".ogg", ".oga", ".opus", ".spx", ".flac", ".mp4", ".avi",
         ".mov", ".mkv", ".webm", ".flv", ".wmv", ".m4v", ".mpeg", ".mpg"},
        {"speech-to-text", ""});
    add({".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".webp", ".tiff"}, {"", "view_image"});
    add({".doc", ".docm", ".xlsb", ".ppt", ".pptm", ".potx", ".odt", ".ods", ".odp", ".psd", ".raw", ".pcm", ".silk",
         ".zip", ".rar", ".7z", ".tar", ".gz", ".bz2", ".xz", ".exe", ".dll", ".so", ".dylib", ".bin", ".msi", ".dmg",
         ".app", ".pyc", ".pyo", ".class", ".o", ".obj", ".wasm", ".ttf", ".otf", ".woff", ".woff2", ".eot", ".db",
         ".sqlite", ".sqlite3", ".mdb", ".iso", ".img", ".pkl", ".npy", ".npz", ".h5", ".hdf5"},
        {"", ""});
    return t;
  }();
  return *table;
}

// extensionOf: from the last "." after the last "/", lower-cased; empty without one.
std::string extensionOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLower(last.substr(dot));
}

int64_t runeCount(std::string_view s) { return int64_t(base::utf8::RuneCount(s)); }

}  // namespace

std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return cards::IdentifierOf(std::move(m));
}

std::string UnsupportedExtensionResponse(std::string_view ext, std::string_view action) {
  const auto& table = unsupportedExtensionTable();
  auto it = table.find(ext);
  if (it == table.end()) return {};
  return prompt::FileUnsupportedExtResp(
      ext, {std::string(it->second.Skill), action == "read" ? std::string(it->second.Tool) : std::string()});
}

namespace internal {

base::Result<FileToolArguments> decodeArguments(std::string_view objectJSON) {
  auto members = base::json::Members(objectJSON);
  if (!members) return std::unexpected(members.error());
  std::string rebuilt = "{";
  std::vector<std::string> keep;  // decoded edit lists, alive until the rebuilt text is decoded
  for (const auto& m : *members) {
    std::string_view value = m.value;
    if (m.key == "edits" && base::json::KindName(value) == "string") {
      auto s = base::json::Unquote(base::record::internal::TrimSpace(value));
      if (s && !base::TrimSpace(*s).empty()) {
        std::vector<EditItem> list;
        if (base::record::UnmarshalValue(*s, list)) {
          EditItem one;
          if (auto err = base::record::UnmarshalValue(*s, one)) return std::unexpected(err);
          list = {std::move(one)};
        }
        auto encoded = base::record::Marshal(list);
        if (!encoded) return std::unexpected(encoded.error());
        keep.push_back(std::move(*encoded));
        value = keep.back();
      }
    }
    if (rebuilt.size() > 1) rebuilt += ',';
    base::json::AppendString(rebuilt, m.key);
    rebuilt += ':';
    rebuilt += value;
  }
  rebuilt += '}';
  return base::record::Decode<FileToolArguments>(rebuilt);
}

std::optional<std::string> resolvedTarget(std::string_view path, std::string_view osType, std::string_view workDir) {
  const std::string p(base::TrimSpace(path));
  if (p.empty() || common::IsWindows(osType)) return std::nullopt;
  const bool absolute = common::IsAbsPath(p);
  if (!absolute && base::TrimSpace(workDir).empty()) return std::nullopt;
  const std::string abs = base::fs::Clean(absolute ? p : base::fs::Join({std::string(base::TrimSpace(workDir)), p}));
  auto real = sandbox::exec::RealPath(abs);
  if (!real) return std::nullopt;
  return *real;
}

std::string unwritableTarget(std::string_view path, std::string_view osType, std::string_view workDir) {
  const std::string p(base::TrimSpace(path));
  if (p.empty() || common::IsWindows(osType)) return {};
  const bool absolute = common::IsAbsPath(p);
  if (!absolute && base::TrimSpace(workDir).empty()) return {};
  const std::string abs = base::fs::Clean(absolute ? p : base::fs::Join({std::string(base::TrimSpace(workDir)), p}));
  // Where the path leads now, magic links of /proc included: a pipe, a device, a socket or a file
  // the kernel makes up is no file to write, approved or not.
  sandbox::accessmap::OwnedFD fd(::open(abs.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  if (auto err = sandbox::accessmap::ReadableFile(fd.get(), abs)) return err.Text();
  return {};
}

bool locatedInWritableRoots(std::string_view path, const std::vector<std::string>& roots, std::string_view osType,
                            std::string_view workDir) {
  const std::string p(base::TrimSpace(path));
  if (p.empty()) return false;
  const auto segs = common::PathSegments(p, osType);
  if (segs.Escapes) return false;
  const bool windows = common::IsWindows(osType);
  const bool absolute = common::IsAbsPath(p);
  if (!absolute && (windows || base::TrimSpace(workDir).empty())) return true;
  if (windows) {
    // Another machine's paths: only their text can be compared.
    for (const auto& r : roots) {
      const std::string root(base::TrimSpace(r));
      if (root.empty()) continue;
      const auto rs = common::PathSegments(root, osType);
      if (rs.Escapes || rs.Segments.empty() || rs.Segments.size() > segs.Segments.size()) continue;
      if (std::equal(rs.Segments.begin(), rs.Segments.end(), segs.Segments.begin())) return true;
    }
    return false;
  }
  // Where the write would really land: links of the existing part followed.
  auto real = resolvedTarget(p, osType, workDir);
  if (!real) return false;
  for (const auto& r : roots) {
    const std::string root(base::TrimSpace(r));
    if (root.empty()) continue;
    const auto rs = common::PathSegments(root, osType);
    if (rs.Escapes || rs.Segments.empty() || !common::IsAbsPath(root)) continue;
    auto rootReal = sandbox::exec::RealPath(base::fs::Clean(root));
    if (!rootReal || *rootReal == "/") continue;
    if (sandbox::exec::PathWithin(*real, *rootReal)) return true;
  }
  return false;
}

}  // namespace internal

std::optional<FileToolArguments> ParseFileToolArguments(std::string_view textJSON) {
  if (base::json::KindName(textJSON) != "object") return std::nullopt;
  auto got = internal::decodeArguments(textJSON);
  if (!got) return std::nullopt;
  return std::move(*got);
}

llm::Function FileTool::Signature() const {
  // Nothing but the shipped texts.
  return agents::KeptSignature(0, [] {
    llm::Function f;
    f.Name = "file";
    f.Description = prompt::FileToolDesc();
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("action", llm::ObjectProperty{.Type = "string",
                                             .Description = prompt::FileActionArgDesc(),
                                             .Enum = {"read", "write", "append", "edit"}});
    props->Set("path", llm::ObjectProperty{.Type = "string", .Description = prompt::FilePathArgDesc()});
    props->Set("brief", llm::ObjectProperty{.Type = "string", .Description = prompt::FileBriefArgDesc()});
    props->Set("content", llm::ObjectProperty{.Type = "string", .Description = prompt::FileContentArgDesc()});
    auto prop = [](std::string type, std::string desc) {
      auto m = nlohmann::ordered_json::object();
      m["type"] = std::move(type);
      m["description"] = std::move(desc);
      return m;
    };
    auto itemProps = nlohmann::ordered_json::object();
    itemProps["find"] = prop("string", prompt::FileEditFindArgDesc());
    itemProps["replace"] = prop("string", prompt::FileEditReplaceArgDesc());
    itemProps["all"] = prop("boolean", prompt::FileEditAllArgDesc());
    auto items = nlohmann::ordered_json::object();
    items["type"] = "object";
    items["properties"] = std::move(itemProps);
    items["required"] = std::vector<std::string>{"find"};
    props->Set("edits",
               llm::ObjectProperty{.Type = "array", .Description = prompt::FileEditsArgDesc(), .Items = items});
    props->Set("start_line", llm::ObjectProperty{.Type = "integer", .Description = prompt::FileStartLineArgDesc()});
    props->Set("end_line", llm::ObjectProperty{.Type = "integer", .Description = prompt::FileEndLineArgDesc()});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"action", "path", "brief"};
    return f;
  });
}

std::pair<FileToolArguments, std::string> FileTool::ParseArguments(const agents::ToolArguments& args) const {
  auto raw = args.MarshalJSON();
  auto decoded = raw ? internal::decodeArguments(*raw) : base::Result<FileToolArguments>(std::unexpected(raw.error()));
  if (!decoded) return {FileToolArguments{}, prompt::FileParseArgsFailedResp(decoded.error().Text())};
  FileToolArguments a = std::move(*decoded);
  a.Path = common::NormalizeGitBashPath(a.Path, State ? State->OsType : std::string());
  if (a.Action.empty()) return {std::move(a), prompt::FileMissingActionResp()};
  if (a.Path.empty()) return {std::move(a), prompt::FilePathRequiredResp()};
  if (const std::string ext = extensionOf(a.Path); !ext.empty()) {
    std::string refusal = UnsupportedExtension ? UnsupportedExtension(ext, a.Action)
                                               : UnsupportedExtensionResponse(ext, a.Action);
    if (!refusal.empty()) return {std::move(a), std::move(refusal)};
  }
  if (a.Action == "edit") {
    if (a.Edits.empty()) return {std::move(a), prompt::FileEditsRequiredResp()};
    for (size_t i = 0; i < a.Edits.size(); ++i)
      if (a.Edits[i].Find.empty()) return {std::move(a), prompt::FileEditItemFindRequiredResp(int64_t(i) + 1)};
  } else if (a.Action == "read") {
    if (a.StartLine && a.EndLine && *a.EndLine < *a.StartLine)
      return {std::move(a), prompt::FileInvalidLineRangeResp(*a.StartLine, *a.EndLine)};
  } else if (a.Action == "write" || a.Action == "append") {
    if (a.Content.empty()) return {std::move(a), prompt::FileContentRequiredResp(a.Action)};
  } else {
    return {std::move(a), prompt::FileUnknownActionResp(a.Action)};
  }
  return {std::move(a), std::string()};
}

std::pair<bool, std::string> FileTool::ParallelSafe(const base::Context&, const agents::ToolArguments& args) {
  auto [a, failure] = ParseArguments(args);
  if (!failure.empty()) return {false, "file arguments invalid"};
  if (a.Action == "read") return {true, ""};
  return {false, "file action is not read"};
}

std::shared_ptr<v3::Component> FileTool::newCard(const base::Context& ctx, std::string_view type) {
  std::string id = CtxMgr ? CtxMgr->ID() : std::string();
  if (id.empty()) id = extagent::runctx::NextID(ctx);
  if (id.empty()) id = base::NewV4();
  std::string parent = State ? State->CurrentParentID : std::string();
  if (parent.empty()) parent = extagent::runctx::ParentID(ctx);
  return std::make_shared<v3::Component>(std::move(id), std::move(parent), std::string(type));
}

agents::ToolOutput FileTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  auto [a, failure] = ParseArguments(args);
  if (failure.empty() && a.Action != "read") {
    // Refused before any card: nothing the user could approve makes such a target a file.
    failure = internal::unwritableTarget(a.Path, State ? State->OsType : std::string(), Access ? Access->Root : WorkDir);
  }
  if (!failure.empty()) {
    if (State && State->ModelOutputLengthReached && State->IncompleteFileWrite && a.Path.empty()) {
      std::string action = a.Action.empty() ? args.String("action").value_or("") : a.Action;
      if (action == "write" || action == "append") {
        State->IncompleteFileWrite = false;
        failure = prompt::FileWriteLengthLimitMissingPathResp(action);
      }
    }
    if (State) {
      if (auto card = State->WriteFileComps.PopHead()) {
        ch.Send(card->End(payloadOf(common::WriteFileEndPayload{.Err = prompt::FileOperationFailedUserResp(),
                                                                .Path = a.Path,
                                                                .Mode = a.Action,
                                                                .Brief = a.Brief,
                                                                .Content = a.Content})));
      }
    }
    return text(std::move(failure));
  }
  if (Access) {
    if (auto err = Access->Check(a.Action, a.Path)) return text(err.Text());
    if (!a.Path.starts_with('/')) a.Path = base::fs::Join({Access->Root, a.Path});
    return executeParsed(ch, a);
  }
  if (!PermissionManagedByHost && (a.Action == "write" || a.Action == "append" || a.Action == "edit")) {
    const std::string os = State ? State->OsType : std::string();
    if (!common::HasExecutionApproval(State)) {
      if (!internal::locatedInWritableRoots(a.Path, WritableRoots, os, WorkDir)) return requestApproval(ch, a);
    } else if (auto target = internal::resolvedTarget(a.Path, os, WorkDir)) {
      // Allowed anywhere: the write goes where the path leads now, and no link taken later moves it.
      a.Path = *target;
    }
  }
  if (common::HasExecutionApproval(State)) {
    hostViewChannel approved(ch);
    return executeParsed(approved, a);
  }
  return executeParsed(ch, a);
}

agents::ToolOutput FileTool::ResumeAfterAuthorization(agents::Channel& ch, const FileToolArguments& approvedCall,
                                                      const std::vector<std::string>& approved) {
  FileToolArguments a = approvedCall;
  if (auto target = internal::resolvedTarget(a.Path, State ? State->OsType : std::string(), WorkDir)) {
    if (!approved.empty() && std::find(approved.begin(), approved.end(), *target) == approved.end())
      return text(base::Sprintf("The approval was for %s, but %s now leads to %s: nothing was written.", approved.front(),
                                a.Path, *target));
    a.Path = *target;
  }
  hostViewChannel approvedCh(ch);
  return executeParsed(approvedCh, a);
}

agents::ToolOutput FileTool::requestApproval(agents::Channel& ch, const FileToolArguments& a) {
  if (State) {
    if (auto card = State->WriteFileComps.PopHead()) {
      ch.Send(card->End(payloadOf(
          common::WriteFileEndPayload{.Path = a.Path, .Mode = a.Action, .Brief = a.Brief, .Content = a.Content})));
    }
  }
  // The card names where the write would land, links followed: what the user approves.
  const std::string target =
      internal::resolvedTarget(a.Path, State ? State->OsType : std::string(), WorkDir).value_or(a.Path);
  auto card = newCard(ch.Context(), "c_bash_auth");
  ch.Send(card->Start(
      payloadOf(common::BashAuthStartPayload{.Type = "write", .Brief = a.Brief, .Paths = {target}})));
  ch.Send(card->End(std::monostate{}));
  return {llm::MakeContent<llm::TextContent>(std::string(common::AuthPendingText)),
          agents::ErrAgentTurnFinish};
}

agents::ToolOutput FileTool::executeParsed(agents::Channel& ch, const FileToolArguments& a) {
  if (a.Action == "edit") return Edit(ch, a);
  if (a.Action == "read") return ReadHandler ? ReadHandler(ch, a) : read(ch, a);
  if (a.Action == "write") return Write(ch, false, a);
  if (a.Action == "append") return Write(ch, true, a);
  return text(prompt::FileUnknownActionResp(a.Action));
}

agents::ToolOutput FileTool::read(agents::Channel& ch, const FileToolArguments& a) {
  const base::Context ctx = ch.Context();
  auto card = newCard(ctx, "c_read_file");
  ch.Send(card->Start(payloadOf(readStartPayload{.Path = a.Path, .Brief = a.Brief})));
  common::ReadFileParams p{.Path = a.Path, .StartLine = a.StartLine};
  if (a.EndLine) {
    const int64_t limit = *a.EndLine - a.StartLine.value_or(1) + 1;
    if (limit > 0) p.LineLimit = limit;
  }
  auto got =
      Files ? common::Run<common::ReadFileOp>(*Files, ctx, p)
            : base::Result<common::ReadFileResult>(std::unexpected(base::New("file host is not available")));
  if (!got) {
    ch.Send(card->End(payloadOf(readEndPayload{.Err = prompt::FileOperationFailedUserResp(), .Path = a.Path})));
    return text(prompt::FileReadFailedResp(a.Path, got.error().Text()));
  }
  const std::string path = got->Path.empty() ? a.Path : got->Path;
  if (!got->Err.empty()) {
    ch.Send(card->End(payloadOf(readEndPayload{.Err = got->Err, .Path = path})));
    return text(prompt::FileReadFailedResp(path, got->Err));
  }
  const int64_t length = runeCount(got->Content);
  ch.Send(card->End(payloadOf(readEndPayload{.Path = path,
                                             .Content = got->Content,
                                             .ContentLength = length,
                                             .TotalChars = got->TotalChars,
                                             .TotalLines = got->TotalLines,
                                             .IsTruncated = got->IsTruncated})));
  if (!got->IsTruncated) return text(prompt::FileReadSuccessResp(path, got->Content, length, got->TotalLines));
  const std::string& c = got->Content;
  int64_t lines = int64_t(std::count(c.begin(), c.end(), '\n'));
  if (!c.empty() && c.back() != '\n') ++lines;
  const int64_t start = a.StartLine.value_or(1);
  return text(prompt::FileReadSuccessTruncatedResp({.Path = path,
                                                    .Content = c,
                                                    .ReadChars = length,
                                                    .TotalChars = got->TotalChars,
                                                    .StartLine = start,
                                                    .EndLine = start + lines - 1,
                                                    .TotalLines = got->TotalLines,
                                                    .NextStartLine = start + lines}));
}

agents::ToolOutput FileTool::Write(agents::Channel& ch, bool append, const FileToolArguments& a) {
  const base::Context ctx = ch.Context();
  const std::string mode = append ? "append" : "write";
  std::shared_ptr<v3::Component> card = State ? State->WriteFileComps.PopHead() : nullptr;
  if (!card) {
    card = newCard(ctx, "c_write_file");
    ch.Send(card->Start(payloadOf(common::WriteFileStartPayload{.Path = a.Path, .Mode = mode, .Brief = a.Brief})));
    if (!a.Content.empty()) ch.Send(card->Content(a.Content));
  }
  auto got =
      Files ? common::Run<common::WriteFileOp>(*Files, ctx,
                                               {.Path = a.Path, .Content = a.Content, .Mode = mode})
            : base::Result<common::WriteFileResult>(std::unexpected(base::New("file host is not available")));
  if (!got) {
    std::string answer = prompt::FileWriteFailedResp(a.Path, mode, got.error().Text());
    ch.Send(card->End(payloadOf(common::WriteFileEndPayload{.ToolResponse = answer,
                                                            .Err = prompt::FileOperationFailedUserResp(),
                                                            .Path = a.Path,
                                                            .Mode = mode,
                                                            .Brief = a.Brief,
                                                            .Content = a.Content})));
    return text(std::move(answer));
  }
  const std::string path = got->Path.empty() ? a.Path : got->Path;
  if (!got->Err.empty()) {
    std::string answer = prompt::FileWriteFailedResp(path, mode, got->Err);
    ch.Send(card->End(payloadOf(common::WriteFileEndPayload{.ToolResponse = answer,
                                                            .Err = got->Err,
                                                            .Path = path,
                                                            .Mode = mode,
                                                            .Brief = a.Brief,
                                                            .Content = a.Content})));
    return text(std::move(answer));
  }
  std::string answer;
  if (State && State->ModelOutputLengthReached && State->IncompleteFileWrite) {
    State->IncompleteFileWrite = false;
    answer = prompt::FileWriteIncompleteResp(path, mode, got->TotalChars, got->TotalLines);
  } else {
    answer = prompt::FileWriteSuccessResp(path, mode, got->TotalChars);
  }
  ch.Send(card->End(payloadOf(common::WriteFileEndPayload{.ToolResponse = answer,
                                                          .Path = path,
                                                          .Mode = mode,
                                                          .Brief = a.Brief,
                                                          .TotalChars = got->TotalChars,
                                                          .Content = a.Content})));
  return text(std::move(answer));
}

agents::ToolOutput FileTool::Edit(agents::Channel& ch, const FileToolArguments& a) {
  const base::Context ctx = ch.Context();
  auto card = newCard(ctx, "c_edit_file");
  ch.Send(card->Start(payloadOf(editStartPayload{.Path = a.Path, .Brief = a.Brief})));
  std::vector<common::EditOperation> ops;
  ops.reserve(a.Edits.size());
  for (const auto& e : a.Edits) ops.push_back({.Find = e.Find, .Replace = e.Replace, .All = e.All});
  auto got =
      Files ? common::Run<common::EditFileOp>(*Files, ctx, {.Path = a.Path, .Edits = std::move(ops)})
            : base::Result<common::EditFileResult>(std::unexpected(base::New("file host is not available")));
  if (!got) {
    std::string answer = prompt::FileEditFailedResp(a.Path, got.error().Text());
    ch.Send(card->End(payloadOf(
        editEndPayload{.ToolResponse = answer, .Err = prompt::FileOperationFailedUserResp(), .Path = a.Path})));
    return text(std::move(answer));
  }
  const std::string path = got->Path.empty() ? a.Path : got->Path;
  if (!got->Err.empty()) {
    std::string answer = prompt::FileEditFailedResp(path, got->Err);
    ch.Send(card->End(payloadOf(editEndPayload{.ToolResponse = answer, .Err = got->Err, .Path = path})));
    return text(std::move(answer));
  }
  std::vector<std::string> notFound;
  for (size_t k = 0; k < got->EditDetails.size() && k < a.Edits.size(); ++k)
    if (got->EditDetails[k].Status == "not_found") notFound.push_back(a.Edits[k].Find);
  if (got->ChangesMade > 0) {
    std::string answer = notFound.empty() ? prompt::ExecutionFileEditSuccessResp(path, *got)
                                          : prompt::ExecutionFileEditPartialResp(path, notFound, *got);
    editEndPayload end{.ToolResponse = answer, .Path = path, .ChangesMade = got->ChangesMade, .CharCount = got->CharCount};
    end.EditDetails.assign(got->EditDetails.begin(), got->EditDetails.end());
    end.EditDetails.Present = true;
    ch.Send(card->End(payloadOf(end)));
    return text(std::move(answer));
  }
  std::string answer = prompt::FileEditNotFoundResp(path, notFound);
  ch.Send(card->End(
      payloadOf(editEndPayload{.ToolResponse = answer, .Err = std::string(fileNotFoundUserErr), .Path = path})));
  return text(std::move(answer));
}

}  // namespace adk::extagent::toolpack::file
