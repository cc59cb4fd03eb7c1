// The mail MIME library (mime_library.h): GMime behind a table of plain functions. Built as
// libquillo_mailmime.so; nothing here uses the program's own code.
#include "quillo/core/connectors/mail/mcp_tools/mime_library.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quillo::core::connectors::mail::mcp_tools::internal {
namespace {

void initMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// streamOf is a stream over a copy of fd, read from its start; null when the copy fails.
GMimeStream* streamOf(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    ::close(copy);
    return nullptr;
  }
  return g_mime_stream_fs_new(copy);  // owns copy
}

std::string decodeHeaderText(const std::string& raw) {
  if (raw.find("=?") == std::string::npos) return raw;
  initMime();
  char* text = g_mime_utils_header_decode_text(nullptr, raw.c_str());
  if (!text) return raw;
  std::string out(text);
  g_free(text);
  return out;
}

std::string rfc3339Date(const std::string& date) {
  if (date.empty()) return "";
  initMime();
  GDateTime* dt = g_mime_utils_header_decode_date(date.c_str());
  if (!dt) return "";
  gchar* text = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S%:z");
  std::string out = text ? text : "";
  g_free(text);
  g_date_time_unref(dt);
  if (out.ends_with("+00:00")) out = out.substr(0, out.size() - 6) + "Z";
  return out;
}

std::string mailboxAddress(const std::string& text) {
  initMime();
  InternetAddressList* parsed = internet_address_list_parse(nullptr, text.c_str());
  std::string addr;
  if (parsed && internet_address_list_length(parsed) == 1) {
    InternetAddress* a = internet_address_list_get_address(parsed, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* got = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      addr = got ? got : "";
    }
  }
  if (parsed) g_object_unref(parsed);
  return addr;
}

GMimeObject* textPart(const char* subtype, const std::string& text) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  GMimeStream* mem = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeDataWrapper* w = g_mime_data_wrapper_new_with_stream(mem, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(GMIME_PART(part), w);
  g_object_unref(w);
  g_object_unref(mem);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "UTF-8");
  g_mime_part_set_content_encoding(GMIME_PART(part), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  return GMIME_OBJECT(part);
}

void addAddresses(GMimeMessage* msg, GMimeAddressType type, const std::string& list) {
  InternetAddressList* parsed = internet_address_list_parse(nullptr, list.c_str());
  if (!parsed) return;
  internet_address_list_append(g_mime_message_get_addresses(msg, type), parsed);
  g_object_unref(parsed);
}

std::string compose(const mimeMessage& m, std::string* out) {
  initMime();
  GMimeMessage* msg = g_mime_message_new(TRUE);
  g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_FROM, nullptr, m.From.c_str());
  addAddresses(msg, GMIME_ADDRESS_TYPE_TO, m.To);
  if (!m.Cc.empty()) addAddresses(msg, GMIME_ADDRESS_TYPE_CC, m.Cc);
  g_mime_message_set_subject(msg, m.Subject.c_str(), "UTF-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(msg, now);
  g_date_time_unref(now);

  GMimeObject* content = nullptr;
  if (m.HTML) {
    GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
    GMimeObject* notice = textPart("plain", m.HTMLNotice);
    GMimeObject* rich = textPart("html", m.Body);
    g_mime_multipart_add(alt, notice);
    g_mime_multipart_add(alt, rich);
    g_object_unref(notice);
    g_object_unref(rich);
    content = GMIME_OBJECT(alt);
  } else {
    content = textPart("plain", m.Body);
  }
  if (!m.Files.empty()) {
    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    g_mime_multipart_add(mixed, content);
    g_object_unref(content);
    for (const auto& f : m.Files) {
      GMimeStream* fs = streamOf(f.Fd);
      if (!fs) {
        const std::string why = std::strerror(errno);
        g_object_unref(mixed);
        g_object_unref(msg);
        return "open attachment " + f.Name + ": " + why;
      }
      const size_t slash = f.Type.find('/');
      GMimePart* att = g_mime_part_new_with_type(f.Type.substr(0, slash).c_str(), f.Type.substr(slash + 1).c_str());
      GMimeDataWrapper* w = g_mime_data_wrapper_new_with_stream(fs, GMIME_CONTENT_ENCODING_DEFAULT);
      g_mime_part_set_content(att, w);
      g_object_unref(w);
      g_object_unref(fs);
      g_mime_part_set_content_encoding(att, GMIME_CONTENT_ENCODING_BASE64);
      g_mime_object_set_disposition(GMIME_OBJECT(att), "attachment");
      g_mime_part_set_filename(att, f.Name.c_str());
      g_mime_multipart_add(mixed, GMIME_OBJECT(att));
      g_object_unref(att);
    }
    content = GMIME_OBJECT(mixed);
  }
  g_mime_message_set_mime_part(msg, content);
  g_object_unref(content);

  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeFormatOptions* fo = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(fo, GMIME_NEWLINE_FORMAT_UNIX);
  const ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(msg), fo, mem);
  g_mime_format_options_free(fo);
  if (n >= 0) {
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    out->clear();
    out->reserve(arr->len + arr->len / 32);
    for (guint i = 0; i < arr->len; ++i) {
      const char c = static_cast<char>(arr->data[i]);
      if (c == '\n' && (out->empty() || out->back() != '\r')) *out += '\r';
      *out += c;
    }
  }
  g_object_unref(mem);
  g_object_unref(msg);
  return n < 0 ? "write message: the composer failed" : "";
}

// decodedContent writes the part's content without its transfer encoding into out, converted from
// charset to UTF-8 when charset is given; false when the charset is unknown or the content fails.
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
  const ssize_t n = g_mime_data_wrapper_write_to_stream(w, filtered);
  g_mime_stream_flush(filtered);
  g_object_unref(filtered);
  return n >= 0;
}

// writeAttachment writes the decoded content of obj to a copy of fd.
bool writeAttachment(GMimeObject* obj, int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  GMimeStream* out = g_mime_stream_fs_new(copy);
  bool ok = true;
  if (GMIME_IS_PART(obj)) {
    GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj));
    ok = !w || g_mime_data_wrapper_write_to_stream(w, out) >= 0;
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    ok = !inner || g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out) >= 0;
  }
  ok = g_mime_stream_flush(out) == 0 && ok;
  g_object_unref(out);
  return ok;
}

mimeWalkOutcome walkParts(GMimeObject* obj, const mimeWalk& w) {
  if (w.Cancelled && w.Cancelled()) return {mimeWalkOutcome::Cancelled, {}};
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  std::string type;
  if (ct) {
    char* mt = g_mime_content_type_get_mime_type(ct);
    type = lower(mt ? mt : "");
    g_free(mt);
  }
  // A multipart without its boundary cannot be split into its parts.
  if (GMIME_IS_MULTIPART(obj) && !g_mime_object_get_content_type_parameter(obj, "boundary"))
    return {mimeWalkOutcome::BadPart, type + " without a boundary"};
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      mimeWalkOutcome got = walkParts(g_mime_multipart_get_part(mp, i), w);
      if (got.kind != mimeWalkOutcome::Done) return got;
    }
    return {};
  }
  if (type.starts_with("multipart/")) return {mimeWalkOutcome::BadPart, type + " without a boundary"};
  const char* disp = g_mime_object_get_disposition(obj);
  const bool isText = type.starts_with("text/");
  const bool inlinePart = (disp && g_ascii_strcasecmp(disp, "inline") == 0) ||
                          (!(disp && g_ascii_strcasecmp(disp, "attachment") == 0) && isText);
  if (inlinePart) {
    if (!isText || !GMIME_IS_PART(obj)) return {};
    const char* charset = g_mime_object_get_content_type_parameter(obj, "charset");
    GMimeStream* mem = g_mime_stream_mem_new();
    const bool ok = decodedContent(GMIME_PART(obj), charset, mem);
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    std::string text(reinterpret_cast<const char*>(arr->data), arr->len);
    g_object_unref(mem);
    if (ok && w.Text) w.Text(type, std::move(text));  // an unknown charset skips the part
    return {};
  }
  std::string name;
  if (GMIME_IS_PART(obj)) {
    if (const char* fn = g_mime_part_get_filename(GMIME_PART(obj))) name = fn;
  }
  const int fd = w.OpenAttachment ? w.OpenAttachment(name) : -1;
  if (fd < 0) return {};
  const bool written = writeAttachment(obj, fd);
  if (w.AttachmentWritten) w.AttachmentWritten(fd, written);
  return {};
}

mimeWalkOutcome walk(int fd, const mimeWalk& w) {
  initMime();
  GMimeStream* stream = streamOf(fd);
  if (!stream) return {mimeWalkOutcome::NotAMessage, std::strerror(errno)};
  // The parser keeps the parts' contents in the file (a persistent stream): a large message is
  // not copied into memory.
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  g_mime_parser_set_persist_stream(parser, TRUE);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!msg) return {mimeWalkOutcome::NotAMessage, "not a mail message"};
  mimeWalkOutcome out;
  if (GMimeObject* body = g_mime_message_get_mime_part(msg)) out = walkParts(body, w);
  g_object_unref(msg);
  return out;
}

const MimeLibrary kLibrary = {
    .ABI = kMimeABI,
    .DecodeHeaderText = decodeHeaderText,
    .RFC3339Date = rfc3339Date,
    .MailboxAddress = mailboxAddress,
    .Compose = compose,
    .Walk = walk,
};

}  // namespace
}  // namespace quillo::core::connectors::mail::mcp_tools::internal

extern "C" __attribute__((visibility("default"))) const quillo::core::connectors::mail::mcp_tools::internal::MimeLibrary*
QuilloMailMime() {
  return &quillo::core::connectors::mail::mcp_tools::internal::kLibrary;
}
