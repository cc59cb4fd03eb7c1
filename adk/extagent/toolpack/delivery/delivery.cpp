#include "adk/extagent/toolpack/delivery/delivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "adk/sandbox/resolve/resolve.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::delivery {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
using common::ShareFileResult;

struct shareFileToolArguments {
  std::vector<std::string> Paths;
  std::string Message;
  static constexpr std::string_view kRecordName = "ShareFileToolArguments";
  static constexpr std::string_view kRecordPackage = "delivery";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("paths", s.Paths);
    v("message", s.Message, base::record::OmitEmpty);
  }
};

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// goList writes a list of texts as %v prints it: [a b c].
std::string goList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// underOrAt: path is root or lies inside it.
bool underOrAt(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// namedBy are the files and folders policy keeps.
std::vector<std::string> namedBy(const adk::sandbox::protectedfiles::Policy& policy) {
  std::vector<std::string> named = policy.Files();
  named.insert(named.end(), policy.Folders().begin(), policy.Folders().end());
  return named;
}

}  // namespace

namespace internal {

std::string validateShareFilePath(const std::string& path) {
  if (base::TrimSpace(path).empty()) return "路径不能为空";
  if (!path.starts_with('/')) {
    const bool drive = path.size() >= 3 && isASCIILetter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    if (!drive) return "路径必须是绝对路径";
  }
  if (base::Contains(base::fs::Clean(path), "..")) return "路径不允许包含 .. 遍历";
  return "";
}

}  // namespace internal

ReadGuard DenyProtectedNames(std::shared_ptr<const adk::sandbox::protectedfiles::Policy> policy) {
  if (!policy) return {};
  auto roots =
      std::make_shared<const std::vector<std::string>>(sandbox::resolve::NormalizeRoots(namedBy(*policy)));
  return [roots](const std::string& path) -> std::string {
    if (!path.starts_with('/')) return "";
    const std::string lexical = base::fs::Clean(path);
    for (const auto& r : *roots) {
      if (underOrAt(lexical, r)) return "路径指向受保护的文件，不允许发送";
    }
    return "";
  };
}

llm::Function ShareFileTool::Signature() const {
  llm::Function f;
  f.Name = "share_file";
  f.Description = AsCloudDoc ? prompt::ShareFileCloudDocToolDesc() : prompt::ShareFileToolDesc();
  auto items = cards::Map();
  items["type"] = "string";
  auto props = std::make_shared<llm::PropertyMap>();
  props->Set("paths", llm::ObjectProperty{.Type = "array", .Description = prompt::ShareFilePathsArgDesc(), .Items = items});
  props->Set("message", llm::ObjectProperty{.Type = "string", .Description = prompt::ShareFileMessageArgDesc()});
  f.Parameters.Properties = props;
  f.Parameters.Required = std::vector<std::string>{"paths"};
  return f;
}

agents::ToolOutput ShareFileTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  auto decoded = cards::DecodeArguments<shareFileToolArguments>(args);
  if (!decoded) return cards::Text(prompt::ShareFileParseArgsFailedResp(decoded.error().Text()));
  const auto& paths = decoded->Paths;
  const std::string& message = decoded->Message;
  if (paths.empty()) return cards::Text(prompt::ShareFileMissingPathsResp());
  const base::Context ctx = ch.Context();
  auto log = logs::WithContext(ctx);
  log->Info(base::Sprintf("[share_file] paths=%s, message=%q, as_cloud_doc=%t", goList(paths), message, AsCloudDoc));

  // The client reads what it is handed on the host: each path is opened as the session's sandbox
  // opens it and judged as opened, and the client is handed a copy of what was judged, in a folder
  // of the session's own that no confined command may write. A path that nothing judges (no
  // session's file operations) is handed out to no one.
  struct judged {
    std::string reason;
    std::string at;  // where the client finds what was judged
  };
  auto judge = [&](const std::string& path) {
    judged out{.reason = internal::validateShareFilePath(path), .at = path};
    // A drive path names no file of this machine: it is handed on as given.
    if (out.reason.empty() && path.starts_with('/')) {
      if (Names) out.reason = Names(path);
      if (out.reason.empty() && !Files) out.reason = "无法确定该路径在本机上的位置，不允许发送";
      if (out.reason.empty()) {
        auto copy = common::Run<common::ShareCopyOp>(*Files, ctx, {.Path = path});
        if (!copy) {
          out.reason = copy.error().Text();
        } else if (!copy->Err.empty()) {
          out.reason = copy->Err.starts_with("Read not allowed") ? "路径指向受保护的文件，不允许发送" : copy->Err;
        } else if (copy->Copy.empty()) {
          out.reason = "无法确定该路径在本机上的位置，不允许发送";
        } else {
          out.at = copy->Copy;
        }
      }
    }
    if (!out.reason.empty())
      log->Warn(base::Sprintf("[share_file] path rejected: %s, reason: %s", path, out.reason));
    return out;
  };
  auto sendCard = [&](common::ShareFileStartPayload start, std::vector<ShareFileResult> results) {
    v3::Component c(cards::CardID(ctx, CtxMgr.get()), cards::ParentOf(ctx, State), "c_share_file");
    ch.Send(c.Start(cards::Payload(start)));
    ch.Send(c.End(cards::Payload(common::ShareFileEndPayload{.Results = std::move(results)})));
  };
  const auto total = int64_t(paths.size());
  std::vector<ShareFileResult> results;
  results.reserve(paths.size());

  if (!AsCloudDoc) {
    std::vector<std::string> accepted;
    for (const auto& p : paths) {
      judged j = judge(p);
      if (!j.reason.empty()) {
        results.push_back({.Path = p, .Status = "failed", .Err = std::move(j.reason)});
      } else {
        accepted.push_back(std::move(j.at));
        results.push_back({.Path = p, .Status = "success"});
      }
    }
    const auto ok = int64_t(accepted.size());
    if (ok == 0) return cards::Text(prompt::ShareFileAllFailedResp(total));
    sendCard({.Paths = std::move(accepted), .Message = message}, std::move(results));
    if (ok == total) return cards::Text(prompt::ShareFileSuccessResp(total));
    return cards::Text(prompt::ShareFilePartialSuccessResp(total, ok, total - ok));
  }

  if (!Uploader) {
    log->Error("[share_file] cloud doc delivery requested but CloudDocUploader is not injected");
    return cards::Text(prompt::ShareFileCloudDocUnavailableResp());
  }
  int64_t ok = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (auto err = ctx.Err()) {
      for (size_t j = i; j < paths.size(); ++j) results.push_back({.Path = paths[j], .Status = "failed", .Err = err.Text()});
      break;
    }
    const std::string& p = paths[i];
    judged j = judge(p);
    if (!j.reason.empty()) {
      results.push_back({.Path = p, .Status = "failed", .Err = std::move(j.reason)});
      continue;
    }
    auto doc = Uploader->UploadAsCloudDocMetadata(ctx, j.at);
    if (!doc) {
      log->WithError(doc.error())->Warn(base::Sprintf("[share_file] upload as cloud doc failed: %s", p));
      results.push_back({.Path = p, .Status = "failed", .Err = doc.error().Text()});
      continue;
    }
    results.push_back({.FileName = doc->FileName, .URL = doc->URL, .Path = p, .Status = "success"});
    ++ok;
  }
  if (ok == 0 && !EmitFailedCloudResults) return cards::Text(prompt::ShareFileCloudDocAllFailedResp(total));
  std::vector<ShareFileResult> shown = results;
  sendCard({.DeliveryMode = "cloud_doc", .Paths = paths, .Message = message}, std::move(shown));
  if (CloudResultRenderer) return cards::Text(CloudResultRenderer(results));
  if (ok == total) return cards::Text(prompt::ShareFileCloudDocSuccessResp(total));
  return cards::Text(prompt::ShareFileCloudDocPartialResp(total, ok, total - ok));
}

}  // namespace adk::extagent::toolpack::delivery
