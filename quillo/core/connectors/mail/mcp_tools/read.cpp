// The read tool: one whole message by folder and UID, its text body and its attachments saved as
// private files, the header summary and the files' URIs answered.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/connectors/mail/mcp_tools/imap.h"
#include "quillo/core/connectors/mail/mcp_tools/mime.h"
#include "quillo/core/connectors/mail/mcp_tools/tools.h"

namespace quillo::core::connectors::mail::mcp_tools {

namespace {

constexpr const char* kReadSchema =
    R"({"type":"object","properties":{)"
    R"("account":{"type":"string","description":"邮箱账号（如 user@example.com），用于匹配对应的 IMAP 配置"},)"
    R"("uid":{"type":"integer","description":"邮件的 IMAP UID（跨会话稳定标识符），从 search 结果中获取"},)"
    R"("folder":{"type":"string","description":"邮件所在文件夹，如 INBOX，从 search 结果中获取"},)"
    R"("mark_seen":{"type":"boolean","description":"是否标记为已读，默认 true"}},)"
    R"("required":["account","uid","folder"]})";

struct Extracted {
  std::string body, bodyType;
  nlohmann::json attachments = nlohmann::json::array();
};

std::string sanitizeFilename(std::string s) {
  for (char bad : {'\\', '/', ':', '*', '?', '"', '<', '>', '|'}) {
    for (char& c : s) {
      if (c == bad) c = '_';
    }
  }
  return s;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// createAttachmentFile makes a new file named after the attachment, open for writing.
base::Result<std::pair<std::string, int>> createAttachmentFile(const std::string& dir, const std::string& name,
                                                               uint32_t uid) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  std::string base = name, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  base = sanitizeFilename(base);
  for (int i = 0; i < 1000; ++i) {
    std::string path = base::fs::Join({dir, i == 0 ? base::Sprintf("att_%d_%s%s", uid, base, ext)
                                                   : base::Sprintf("att_%d_%s_%d%s", uid, base, i, ext)});
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{std::move(path), fd};
    if (errno != EEXIST) {
      return std::unexpected(base::Errorf("create attachment file: %w", base::New(std::strerror(errno))));
    }
  }
  return std::unexpected(base::New("create attachment file: too many duplicate filenames"));
}

// extractContent walks the parts of the message in the file fd: the body text is chosen, and each
// attachment is saved into dir (one that cannot be saved is left out).
base::Result<Extracted> extractContent(const base::Context& ctx, const internal::MimeLibrary& mime, int fd,
                                       const std::string& dir, uint32_t uid) {
  Extracted out;
  struct open {
    std::string name, path;
  };
  std::map<int, open> opened;
  internal::mimeWalk walk{
      .Cancelled = [&] { return static_cast<bool>(ctx.Err()); },
      .Text =
          [&](const std::string& type, std::string text) {
            // The first text part wins, except that a plain text part replaces an HTML body.
            if (out.body.empty() || (type == "text/plain" && out.bodyType != "text/plain")) {
              out.body = std::move(text);
              out.bodyType = type == "text/html" ? "text/html" : "text/plain";
            }
          },
      .OpenAttachment =
          [&](const std::string& given) {
            const std::string name = given.empty() ? "unnamed_attachment" : given;
            auto made = createAttachmentFile(dir, name, uid);
            if (!made) return -1;  // an attachment that cannot be saved is left out
            opened[made->second] = {name, made->first};
            return made->second;
          },
      .AttachmentWritten =
          [&](int fd, bool written) {
            open file = std::move(opened[fd]);
            opened.erase(fd);
            const bool closed = ::close(fd) == 0;
            if (!written || !closed) {
              ::unlink(file.path.c_str());
              return;
            }
            nlohmann::json rec = nlohmann::json::object();
            rec["filename"] = file.name;
            rec["path"] = FileURI(file.path);
            rec["size"] = fileSize(file.path);
            out.attachments.push_back(std::move(rec));
          },
  };
  const internal::mimeWalkOutcome got = mime.Walk(fd, walk);
  for (auto& [left, file] : opened) {
    ::close(left);
    ::unlink(file.path.c_str());
  }
  switch (got.kind) {
    case internal::mimeWalkOutcome::Done:
      return out;
    case internal::mimeWalkOutcome::Cancelled:
      return std::unexpected(ctx.Err() ? ctx.Err() : base::New("cancelled"));
    case internal::mimeWalkOutcome::NotAMessage:
      return std::unexpected(base::Errorf("create mail reader: %w", base::New(got.detail)));
    case internal::mimeWalkOutcome::BadPart:
      break;
  }
  return std::unexpected(base::Errorf("read mail part: %w", base::New(got.detail)));
}

// spoolMessage moves the fetched message into an unnamed file of dir, so that it is read from
// there and no longer held in memory while its parts are saved.
base::Result<int> spoolMessage(const std::string& dir, std::string raw) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::Errorf("spool message: %w", base::New(std::strerror(errno))));
  std::string_view left = raw;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(base::Errorf("spool message: %w", base::New(why)));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  return fd;
}

nlohmann::json addressesOf(const std::vector<Address>& list) {
  if (list.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : list) out.push_back(FormatAddress(a));
  return out;
}

base::Result<CallToolResult> runRead(const base::Context& ctx, const nlohmann::json& args,
                                     const ToolEnv& env) {
  const std::string account = internal::StringArg(args, "account");
  if (account.empty()) return std::unexpected(base::New("account is required"));
  int64_t uid = 0;
  if (const nlohmann::json* u = base::json::FindMember(args, "uid"); u && u->is_number()) {
    if (u->is_number_integer()) {
      uid = u->get<int64_t>();
    } else {
      double d = std::trunc(u->get<double>());
      uid = d > 4294967295.0 ? int64_t{4294967296} : d < 0 ? -1 : static_cast<int64_t>(d);
    }
  }
  if (uid < 1 || uid > 4294967295LL) return std::unexpected(base::New("valid uid is required"));
  const std::string folder = internal::StringArg(args, "folder");
  if (folder.empty()) return std::unexpected(base::New("folder is required"));
  bool markSeen = true;
  if (const nlohmann::json* m = base::json::FindMember(args, "mark_seen"); m && m->is_boolean())
    markSeen = m->get<bool>();
  auto acct = internal::FindAccount(env.Accounts, account);
  if (!acct) return std::unexpected(acct.error());

  auto session = OpenAuthenticatedIMAP(ctx, **acct, env.TLS);
  if (!session) return std::unexpected(session.error());
  IMAPClient& c = ***session;
  if (base::Error err = c.Select(folder))
    return std::unexpected(base::Errorf("select folder %q: %v", folder, err));
  const uint32_t id = static_cast<uint32_t>(uid);
  auto fetched = c.UIDFetch({id}, true);
  if (!fetched) return std::unexpected(base::Errorf("fetch message UID %d: %v", id, fetched.error()));
  FetchedMessage* m = nullptr;
  for (auto& f : *fetched) {
    if (f.UID == id || (m == nullptr && f.UID == 0)) m = &f;
  }
  if (!m) return std::unexpected(base::Errorf("message UID %d not found in folder %q", id, folder));
  if (!m->Env) return std::unexpected(base::Errorf("no envelope data for message UID %d", id));
  nlohmann::json message = nlohmann::json::object();
  message["uid"] = m->UID == 0 ? id : m->UID;
  message["folder"] = folder;
  message["from"] = m->Env->From.empty() ? std::string() : FormatAddress(m->Env->From.front());
  message["to"] = addressesOf(m->Env->To);
  message["cc"] = addressesOf(m->Env->Cc);
  message["subject"] = m->Env->Subject;
  message["date"] = EnvelopeDate(m->Env->Date);
  message["flags"] = m->Flags;
  if (markSeen) (void)c.StoreSeenSilent(id);
  if (m->Body.empty()) return std::unexpected(base::Errorf("no body content fetched for UID %d", id));
  // In the calling session's folder for the model where the call names one: the connector's own
  // folder is hidden from the session's sandbox and file roads.
  const std::string sessionDir = OutputDirOf(ctx);
  auto dir =
      NewPrivateTempDir(sessionDir.empty() ? env.TmpDir : base::fs::Join({sessionDir, "mail"}), "read-");
  if (!dir) return std::unexpected(base::Errorf("create temp dir: %v", dir.error()));
  auto mime = Mime();
  if (!mime) return std::unexpected(base::Errorf("extract email content: %v", mime.error()));
  auto spooled = spoolMessage(*dir, std::move(m->Body));
  if (!spooled) return std::unexpected(base::Errorf("extract email content: %v", spooled.error()));
  auto content = extractContent(ctx, **mime, *spooled, *dir, id);
  ::close(*spooled);
  if (!content) return std::unexpected(base::Errorf("extract email content: %v", content.error()));
  nlohmann::json result = nlohmann::json::object();
  result["message"] = std::move(message);
  result["body_type"] = content->bodyType;
  if (!content->body.empty()) {
    const std::string bodyPath = base::fs::Join({*dir, "body.txt"});
    if (base::Error err = base::fs::WriteFile(bodyPath, content->body, 0600)) {
      return std::unexpected(base::Errorf("write body file: %v", err));
    }
    result["body_path"] = FileURI(bodyPath);
  }
  if (!content->attachments.empty()) result["attachments"] = std::move(content->attachments);
  return SuccessResult(result);
}

}  // namespace

ToolDef internal::ReadTool() {
  return {.Name = "read",
          .Description =
              "读取邮件完整内容。通过 IMAP "
              "协议读取指定邮件的正文和附件，正文和附件均保存到本地文件，返回文件路径。",
          .InputSchema = kReadSchema,
          .Handler = runRead};
}

}  // namespace quillo::core::connectors::mail::mcp_tools
