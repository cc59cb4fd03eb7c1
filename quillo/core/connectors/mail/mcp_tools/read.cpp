// The read tool: one whole message by folder and UID, its text body and its attachments saved as
// private files, the header summary and the files' URIs answered.
#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/connectors/mail/mcp_tools/imap.h"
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

// decodedContent writes the part's content without its transfer encoding into out, converted from
// charset to UTF-8 when charset is given; false when the charset is unknown.
bool decodedContent(GMimePart* part, const char* charset, GMimeStream* out) {
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  if (!w) return true;
  if (!charset || g_ascii_strcasecmp(charset, "utf-8") == 0 || g_ascii_strcasecmp(charset, "us-ascii") == 0) {
    return g_mime_data_wrapper_write_to_stream(w, out) >= 0;
  }
  GMimeFilter* conv = g_mime_filter_charset_new(charset, "UTF-8");
  if (!conv) return false;
  GMimeStream* filtered = g_mime_stream_filter_new(out);
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), conv);
  g_object_unref(conv);
  ssize_t n = g_mime_data_wrapper_write_to_stream(w, filtered);
  g_mime_stream_flush(filtered);
  g_object_unref(filtered);
  return n >= 0;
}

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

// saveAttachmentData writes the part's decoded content to a new file named after the attachment.
base::Result<std::string> saveAttachmentData(GMimeObject* obj, const std::string& dir,
                                             const std::string& name, uint32_t uid) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  std::string base = name, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  base = sanitizeFilename(base);
  int fd = -1;
  std::string path;
  for (int i = 0; i < 1000 && fd < 0; ++i) {
    path = base::fs::Join({dir, i == 0 ? base::Sprintf("att_%d_%s%s", uid, base, ext)
                                       : base::Sprintf("att_%d_%s_%d%s", uid, base, i, ext)});
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(base::Errorf("create attachment file: %w", base::New(std::strerror(errno))));
    }
  }
  if (fd < 0) return std::unexpected(base::New("create attachment file: too many duplicate filenames"));
  GMimeStream* out = g_mime_stream_fs_new(fd);  // owns fd
  bool ok = true;
  if (GMIME_IS_PART(obj)) {
    GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj));
    ok = !w || g_mime_data_wrapper_write_to_stream(w, out) >= 0;
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    ok = !inner || g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out) >= 0;
  }
  if (!ok) {
    g_object_unref(out);
    ::unlink(path.c_str());
    return std::unexpected(base::Errorf("write attachment: %w", base::New("decode failed")));
  }
  if (g_mime_stream_close(out) != 0) {
    g_object_unref(out);
    ::unlink(path.c_str());
    return std::unexpected(base::Errorf("close attachment file: %w", base::New(std::strerror(errno))));
  }
  g_object_unref(out);
  return path;
}

base::Error walkParts(const base::Context& ctx, GMimeObject* obj, const std::string& dir, uint32_t uid,
                      Extracted& out) {
  if (base::Error err = ctx.Err()) return err;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      if (base::Error err = walkParts(ctx, g_mime_multipart_get_part(mp, i), dir, uid, out)) return err;
    }
    return {};
  }
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  std::string type;
  if (ct) {
    char* mt = g_mime_content_type_get_mime_type(ct);
    type = base::ToLower(mt ? mt : "");
    g_free(mt);
  }
  const char* disp = g_mime_object_get_disposition(obj);
  const bool isText = type.starts_with("text/");
  const bool inlinePart = (disp && g_ascii_strcasecmp(disp, "inline") == 0) ||
                          (!(disp && g_ascii_strcasecmp(disp, "attachment") == 0) && isText);
  if (inlinePart) {
    if (!isText || !GMIME_IS_PART(obj)) return {};
    const char* charset = g_mime_object_get_content_type_parameter(obj, "charset");
    GMimeStream* mem = g_mime_stream_mem_new();
    bool ok = decodedContent(GMIME_PART(obj), charset, mem);
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    std::string text(reinterpret_cast<const char*>(arr->data), arr->len);
    g_object_unref(mem);
    if (!ok) return {};  // an unknown charset: the part is skipped
    const bool plain = type != "text/html";
    if (out.body.empty() || (type == "text/plain" && out.bodyType != "text/plain")) {
      out.body = std::move(text);
      out.bodyType = plain ? "text/plain" : "text/html";
    }
    return {};
  }
  std::string name;
  if (GMIME_IS_PART(obj)) {
    const char* fn = g_mime_part_get_filename(GMIME_PART(obj));
    if (fn) name = fn;
  }
  if (name.empty()) name = "unnamed_attachment";
  auto saved = saveAttachmentData(obj, dir, name, uid);
  if (!saved) return {};  // an attachment that cannot be saved is left out
  nlohmann::json rec = nlohmann::json::object();
  rec["filename"] = name;
  rec["path"] = FileURI(*saved);
  rec["size"] = fileSize(*saved);
  out.attachments.push_back(std::move(rec));
  return {};
}

base::Result<Extracted> extractContent(const base::Context& ctx, const std::string& raw,
                                       const std::string& dir, uint32_t uid) {
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!msg) return std::unexpected(base::Errorf("create mail reader: %w", base::New("not a mail message")));
  Extracted out;
  base::Error err;
  if (GMimeObject* body = g_mime_message_get_mime_part(msg)) err = walkParts(ctx, body, dir, uid, out);
  g_object_unref(msg);
  if (err) return std::unexpected(err);
  return out;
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

  auto session = OpenAuthenticatedIMAP(ctx, **acct);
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
  auto dir = NewPrivateTempDir(env.TmpDir, "read-");
  if (!dir) return std::unexpected(base::Errorf("create temp dir: %v", dir.error()));
  auto content = extractContent(ctx, m->Body, *dir, id);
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
