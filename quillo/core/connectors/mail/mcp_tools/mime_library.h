// What the mail MIME library offers the mail tools: GMime and what it loads (GLib, GIO, GPGME)
// live in a shared library of our own that the tools open when the mail feature first runs
// (mime.h), so that a server that never reads or sends mail never maps them. Both sides are built
// together from this header; the library only needs the standard library and GMime.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::core::connectors::mail::mcp_tools::internal {

// Raised whenever a signature below changes: a library of another build is refused.
inline constexpr int kMimeABI = 1;

// The symbol the library exports: `const MimeLibrary* QuilloMailMime()`.
inline constexpr const char* kMimeEntry = "QuilloMailMime";

// mimeAttachmentFile is a file to attach, opened (and checked) by the caller; the library reads it
// from its start through a copy of the descriptor.
struct mimeAttachmentFile {
  std::string Name;  // the file name the message gives it
  std::string Type;  // "type/subtype"
  int Fd = -1;
};

// mimeMessage is what Compose writes. The header values are on one line already.
struct mimeMessage {
  std::string From, To, Cc, Subject, Body;
  bool HTML = false;
  std::string HTMLNotice;  // the plain alternative of an HTML body
  std::vector<mimeAttachmentFile> Files;
};

// mimeWalk is what Walk hands the caller for each leaf part of a message, in message order.
struct mimeWalk {
  // Cancelled stops the walk before the next part (the caller keeps the reason).
  std::function<bool()> Cancelled;
  // Text is an inline text part decoded to UTF-8 (type in lower case, "text/plain"); a part in an
  // unknown charset is skipped.
  std::function<void(const std::string& type, std::string text)> Text;
  // OpenAttachment gives a descriptor for an attachment part named name ("" when it has none), -1
  // to skip it; the library writes the decoded content to it and calls AttachmentWritten with the
  // outcome (the descriptor stays the caller's).
  std::function<int(const std::string& name)> OpenAttachment;
  std::function<void(int fd, bool written)> AttachmentWritten;
};

// mimeWalkOutcome says how Walk ended.
struct mimeWalkOutcome {
  enum Kind { Done, NotAMessage, BadPart, Cancelled } kind = Done;
  std::string detail;  // the reason of NotAMessage and BadPart
};

// MimeLibrary is the library's table. A text result of Compose is empty on success and holds the
// library's error otherwise.
struct MimeLibrary {
  int ABI = 0;
  // DecodeHeaderText decodes the encoded words of a header value; raw as it is when it has none.
  std::string (*DecodeHeaderText)(const std::string& raw) = nullptr;
  // RFC3339Date is a Date header as RFC 3339 in its own offset ("Z" for UTC); "" when unreadable.
  std::string (*RFC3339Date)(const std::string& date) = nullptr;
  // MailboxAddress is the address of text when it holds exactly one mailbox, else "".
  std::string (*MailboxAddress)(const std::string& text) = nullptr;
  // Compose writes the whole message, CR LF line ends, into out.
  std::string (*Compose)(const mimeMessage& msg, std::string* out) = nullptr;
  // Walk reads the message in the file fd (from its start) and walks its leaf parts.
  mimeWalkOutcome (*Walk)(int fd, const mimeWalk& walk) = nullptr;
};

}  // namespace quillo::core::connectors::mail::mcp_tools::internal
