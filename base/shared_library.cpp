#include "base/shared_library.h"

#include <dlfcn.h>

#include "base/fs.h"

namespace base {

Result<SharedLibrary> SharedLibrary::Open(std::string_view what, const std::vector<std::string>& candidates) {
  std::string reasons;
  for (const auto& path : candidates) {
    // Only a path with a slash is taken as it is; a bare name goes through the search path.
    if (path.find('/') != std::string::npos && !fs::Stat(path)) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) return SharedLibrary(handle, path);
    const char* why = dlerror();
    reasons += (reasons.empty() ? "" : "; ") + std::string(why ? why : path);
  }
  std::string name = candidates.empty() ? std::string("a library") : fs::Base(candidates.front());
  if (reasons.empty()) return std::unexpected(Errorf("%s: %s not found", what, name));
  return std::unexpected(Errorf("%s: %s not found (%s)", what, name, reasons));
}

std::vector<std::string> SharedLibrary::OfThisBuild(std::string_view fileName) {
  std::vector<std::string> candidates;
  if (auto exe = fs::Executable(); exe && !exe->empty()) {
    candidates.push_back(fs::Join({fs::Dir(fs::Dir(*exe)), "lib", std::string(fileName)}));
  }
  candidates.emplace_back(fileName);
  return candidates;
}

void* SharedLibrary::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace base
