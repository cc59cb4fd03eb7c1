#include "quillo/core/connectors/mail/mcp_tools/mime.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"

// The build names the library's file; the fallback keeps a bare compile working.
#ifndef QUILLO_MAIL_MIME_LIBRARY
#define QUILLO_MAIL_MIME_LIBRARY "libquillo_mailmime.so"
#endif

namespace quillo::core::connectors::mail::mcp_tools {
namespace {

// openLibrary is never undone: the library's functions are called until the process ends.
base::Result<const internal::MimeLibrary*> openLibrary() {
  const std::string name = QUILLO_MAIL_MIME_LIBRARY;
  std::vector<std::string> candidates;
  if (auto exe = base::fs::Executable(); exe && !exe->empty()) {
    candidates.push_back(base::fs::Join({base::fs::Dir(base::fs::Dir(*exe)), "lib", name}));
  }
  candidates.push_back(name);
  std::string reasons;
  for (const auto& path : candidates) {
    // Only a path with a slash is taken as it is; a bare name goes through the search path.
    if (path.find('/') != std::string::npos && !base::fs::Stat(path)) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      reasons += base::Sprintf("; %s", why ? why : path);
      continue;
    }
    auto entry = reinterpret_cast<const internal::MimeLibrary* (*)()>(dlsym(handle, internal::kMimeEntry));
    const internal::MimeLibrary* lib = entry ? entry() : nullptr;
    if (!lib || lib->ABI != internal::kMimeABI) {
      return std::unexpected(base::Errorf("mail MIME library %s is of another build", path));
    }
    return lib;
  }
  return std::unexpected(base::Errorf("mail MIME library %s not found%s", name, reasons));
}

}  // namespace

base::Result<const internal::MimeLibrary*> Mime() {
  static const base::Result<const internal::MimeLibrary*> opened = openLibrary();
  return opened;
}

}  // namespace quillo::core::connectors::mail::mcp_tools
