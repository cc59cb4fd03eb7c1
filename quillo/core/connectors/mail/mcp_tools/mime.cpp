#include "quillo/core/connectors/mail/mcp_tools/mime.h"

#include "base/shared_library.h"

// The build names the library's file; the fallback keeps a bare compile working.
#ifndef QUILLO_MAIL_MIME_LIBRARY
#define QUILLO_MAIL_MIME_LIBRARY "libquillo_mailmime.so"
#endif

namespace quillo::core::connectors::mail::mcp_tools {
namespace {

// openLibrary is never undone: the library's functions are called until the process ends.
base::Result<const internal::MimeLibrary*> openLibrary() {
  return base::OpenTable<internal::MimeLibrary>("mail MIME library", QUILLO_MAIL_MIME_LIBRARY, internal::kMimeEntry,
                                                internal::kMimeABI);
}

}  // namespace

base::Result<const internal::MimeLibrary*> Mime() {
  static const base::Result<const internal::MimeLibrary*> opened = openLibrary();
  return opened;
}

}  // namespace quillo::core::connectors::mail::mcp_tools
