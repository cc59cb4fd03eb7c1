// The mail MIME library (mime_library.h), opened when the mail feature first needs it: from the lib
// folder beside the program's own folder (bin/quillo -> lib/), else on the loader's search path.
#pragma once

#include "base/error.h"
#include "quillo/core/connectors/mail/mcp_tools/mime_library.h"

namespace quillo::core::connectors::mail::mcp_tools {

// Mime is the opened library; the error names the library and why it could not be opened
// ("mail MIME library libquillo_mailmime.so not found; ..."), every later call gives the same.
base::Result<const internal::MimeLibrary*> Mime();

}  // namespace quillo::core::connectors::mail::mcp_tools
