// The send tool: one message composed from the model's arguments, submitted through the account's
// SMTP server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "adk/sandbox/accessmap/open_read.h"
#include "adk/sandbox/confined/road.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/clock.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "base/time.h"
#include "quillo/core/connectors/mail/mcp_tools/mime.h"
#include "quillo/core/connectors/mail/mcp_tools/smtp.h"
#include "quillo/core/connectors/mail/mcp_tools/tools.h"

namespace quillo::core::connectors::mail::mcp_tools {

namespace {

constexpr const char* kSendSchema =
    R"({"type":"object","properties":{)"
    R"("account":{"type":"string","description":"发件邮箱账号（如 user@example.com）"},)"
    R"("to":{"type":"string","description":"收件人邮箱地址，多个收件人用逗号分隔"},)"
    R"("cc":{"type":"string","description":"抄送邮箱地址，多个用逗号分隔（可选）"},)"
    R"("bcc":{"type":"string","description":"密送邮箱地址，多个用逗号分隔（可选）"},)"
    R"("subject":{"type":"string","description":"邮件主题"},)"
    R"("body":{"type":"string","description":"邮件正文（纯文本或 HTML）"},)"
    R"("content_type":{"type":"string","enum":["text/plain","text/html"],"description":"正文类型，text/plain 或 text/html，默认 text/plain"},)"
    R"("attachments":{"type":"array","items":{"type":"string"},"description":"附件文件路径列表，支持 file:/// 前缀和绝对路径"}},)"
    R"("required":["account","to","subject","body"]})";

constexpr const char* kHTMLNotice = "此邮件包含 HTML 格式内容，请以 HTML 方式查看。";

// oneLine keeps a header value on its line: CR and LF become blanks.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

std::string joinPieces(const std::string& list) { return base::Join(base::Split(oneLine(list), ","), ", "); }

const char* guessType(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".csv", "text/csv"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".zip", "application/zip"},
      {".xml", "text/xml"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".md", "text/markdown"}};
  std::string ext = base::ToLower(std::filesystem::path(path).extension().string());
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

// attachment is a file to attach, opened when the arguments were checked.
struct attachment {
  std::string path;
  int fd = -1;
  attachment(std::string p, int f) : path(std::move(p)), fd(f) {}
  attachment(attachment&& o) noexcept : path(std::move(o.path)), fd(std::exchange(o.fd, -1)) {}
  attachment& operator=(attachment&&) = delete;
  ~attachment() {
    if (fd >= 0) ::close(fd);
  }
};

// compose writes the whole message (CR LF line ends); attachment files are read here.
base::Result<std::string> compose(const std::string& from, const std::string& to, const std::string& cc,
                                  const std::string& subject, const std::string& body, bool html,
                                  const std::vector<attachment>& files) {
  auto mime = Mime();
  if (!mime) return std::unexpected(mime.error());
  internal::mimeMessage msg{.From = from,
                            .To = joinPieces(to),
                            .Cc = cc.empty() ? std::string() : joinPieces(cc),
                            .Subject = oneLine(subject),
                            .Body = body,
                            .HTML = html,
                            .HTMLNotice = kHTMLNotice};
  for (const auto& a : files) msg.Files.push_back({.Name = base::fs::Base(a.path), .Type = guessType(a.path), .Fd = a.fd});
  std::string out;
  if (std::string err = (*mime)->Compose(msg, &out); !err.empty()) return std::unexpected(base::New(err));
  return out;
}

}  // namespace

namespace internal {

base::Result<CallToolResult> RunSend(const base::Context& ctx, const nlohmann::json& args,
                                     const ToolEnv& env) {
  const std::vector<MailAccount>& accounts = env.Accounts;
  const std::string account = StringArg(args, "account"), to = StringArg(args, "to"),
                    cc = StringArg(args, "cc"), bcc = StringArg(args, "bcc"),
                    subject = StringArg(args, "subject"), body = StringArg(args, "body"),
                    contentType = StringArg(args, "content_type");
  if (account.empty()) return std::unexpected(base::New("account is required"));
  if (to.empty()) return std::unexpected(base::New("to is required"));
  if (subject.empty()) return std::unexpected(base::New("subject is required"));
  if (body.empty()) return std::unexpected(base::New("body is required"));
  auto acct = FindAccount(accounts, account);
  if (!acct) return std::unexpected(acct.error());

  // Each attachment is opened here and checked as opened; the message is written from that open
  // file, so no link or rename between the check and the sending changes what is sent.
  std::vector<attachment> files;
  if (const nlohmann::json* list = base::json::FindMember(args, "attachments"); list && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_string()) continue;
      std::string p = ResolveFilePath(item.get<std::string>());
      if (p.empty()) continue;
      std::error_code ec;
      std::filesystem::path abs = std::filesystem::absolute(p, ec);
      if (ec)
        return std::unexpected(base::Errorf("invalid attachment path %q: %w", p, base::New(ec.message())));
      const std::string absText = abs.lexically_normal().string();
      // Opened as the sandbox of the session that sends opens it (through its confined helper),
      // and judged as opened: the server's configuration, credential and key files and what the
      // sandbox hides are never mailed out, nor anything but a regular file. A call that carries
      // no session's road attaches nothing.
      const adk::sandbox::confined::Road* given = adk::sandbox::confined::RoadOf(ctx);
      if (!given)
        return std::unexpected(
            base::Errorf("attachment %s cannot be sent: %v", absText, adk::sandbox::confined::ErrNoRoad));
      adk::sandbox::confined::Road road = *given;
      if (!road.Protected) road.Protected = env.Protected;
      auto opened = adk::sandbox::confined::OpenToRead(ctx, road, absText);
      if (!opened) {
        if (base::Is(opened.error(), adk::sandbox::accessmap::ErrNotAllowed))
          return std::unexpected(base::Errorf("attachment %s is a protected file and cannot be sent", absText));
        if (base::Is(opened.error(), base::ErrNotExist))
          return std::unexpected(base::Errorf("attachment file not found: %s", absText));
        return std::unexpected(base::Errorf("open attachment %s: %v", absText, opened.error()));
      }
      attachment a{absText, opened->release()};
      files.push_back(std::move(a));
    }
  }
  auto hp = ParseSMTPAddr((*acct)->SMTPAddr);
  if (!hp) return std::unexpected(base::Errorf("parse SMTP address %q: %v", (*acct)->SMTPAddr, hp.error()));
  const int port = hp->Port == 0 ? env.ImplicitTLSPort : hp->Port;
  auto rcpts = SMTPRecipients(to, cc, bcc);
  if (!rcpts) return std::unexpected(rcpts.error());

  auto writeMessage = [&](const std::function<base::Error(std::string_view)>& sink) -> base::Error {
    auto bytes = compose(account, to, cc, subject, body, contentType == "text/html", files);
    if (!bytes) return bytes.error();
    for (size_t off = 0; off < bytes->size(); off += 1 << 16) {
      if (base::Error err = ctx.Err()) return err;
      if (base::Error err = sink(std::string_view(*bytes).substr(off, 1 << 16))) return err;
    }
    return {};
  };
  if (base::Error err = SendSMTPContext(ctx, hp->Host, port, account, (*acct)->AuthCode, writeMessage, *rcpts,
                                        std::chrono::seconds(30), env.ImplicitTLSPort, env.TLS)) {
    return std::unexpected(base::Errorf("send failed: %v", err));
  }
  const base::Time now = base::RealClock().Now();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  nlohmann::json result = nlohmann::json::object();
  result["success"] = true;
  result["message_id"] = base::Sprintf("<%d.%s>", nanos, account);
  result["from"] = account;
  result["to"] = to;
  result["cc"] = cc;
  result["subject"] = subject;
  result["sent_at"] = base::FormatRFC3339(now);
  return SuccessResult(result);
}

ToolDef SendTool() {
  return {.Name = "send",
          .Description = "发送邮件。通过 SMTP 协议向指定收件人发送邮件，支持多账号配置和附件。",
          .InputSchema = kSendSchema,
          .Handler = RunSend};
}

}  // namespace internal

}  // namespace quillo::core::connectors::mail::mcp_tools
