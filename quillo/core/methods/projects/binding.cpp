#include "quillo/core/methods/projects/binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "adk/sandbox/resolve/resolve.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json_record.h"

namespace quillo::core::methods::projects {

namespace {

constexpr std::string_view bindingDirName = ".web_builder";
constexpr std::string_view bindingFileName = "project.json";
constexpr std::string_view markerDirName = ".quillo";
constexpr std::string_view markerFileName = "app.json";
constexpr auto appLookupLimit = std::chrono::seconds(15);

// projectBindingFile is the binding file's content.
struct projectBindingFile {
  std::string AppID;
  static constexpr std::string_view kRecordName = "projectBindingFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("app_id", s.AppID);
  }
};

struct projectMarkerPlatform {
  std::string Mode;
  std::string AppID;
  static constexpr std::string_view kRecordName = "projectMarkerPlatform";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("mode", s.Mode);
    v("appId", s.AppID);
  }
};

// projectMarkerFile is what the server reads of an older managed app's marker.
struct projectMarkerFile {
  projectMarkerPlatform Platform;
  static constexpr std::string_view kRecordName = "projectMarkerFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("platform", s.Platform);
  }
};

std::string bindingDir(const std::string& root) { return base::fs::Join({root, bindingDirName}); }
std::string bindingFile(const std::string& root) { return base::fs::Join({root, bindingDirName, bindingFileName}); }
std::string markerFile(const std::string& root) { return base::fs::Join({root, markerDirName, markerFileName}); }

base::Error bindingFailure(std::string_view code) { return newProjectBindingError(code); }

// bindingFileNames: the binding file decodes and names appID.
bool bindingFileNames(const std::string& path, const std::string& appID) {
  auto text = base::fs::ReadFile(path);
  if (!text) return false;
  auto rec = base::record::Decode<projectBindingFile>(*text);
  return rec && rec->AppID == appID;
}

bool markerFileNames(const std::string& path, const std::string& appID) {
  auto text = base::fs::ReadFile(path);
  if (!text) return false;
  auto rec = base::record::Decode<projectMarkerFile>(*text);
  return rec && rec->Platform.Mode == "managed" && rec->Platform.AppID == appID;
}

// resolvedWithin: the path resolves to a real path inside root.
bool resolvedWithin(const std::string& root, const std::string& path) {
  auto real = adk::sandbox::resolve::ResolveExisting(path);
  return real && projectPathWithin(root, *real);
}

}  // namespace

base::Error newProjectBindingError(std::string_view code) {
  return base::Error(std::make_shared<projectBindingError>(code));
}

bindingFiles osBindingFiles() {
  return {
      .MkdirAll = [](const std::string& dir, mode_t mode) { return base::fs::MkdirAll(dir, mode); },
      .CreateStaging = [](const std::string& dir) -> base::Result<std::string> {
        std::string path = base::fs::Join({dir, ".project-XXXXXX.tmp"});
        // mkstemps makes the file new, owner-only (0600).
        const int fd = ::mkstemps(path.data(), 4);
        if (fd < 0) return std::unexpected(base::PathErr("create", path, errno));
        ::close(fd);
        return path;
      },
      .WriteSynced = [](const std::string& path, std::string_view data) -> base::Error {
        const int fd = base::fs::RetryEINTR([&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); });
        if (fd < 0) return base::PathErr("open", path, errno);
        if (base::Error err = base::WriteFull(fd, data, path)) {
          ::close(fd);
          return err;
        }
        if (::fsync(fd) != 0) {
          const int e = errno;
          ::close(fd);
          return base::PathErr("sync", path, e);
        }
        if (::close(fd) != 0) return base::PathErr("close", path, errno);
        return {};
      },
      .Link = [](const std::string& from, const std::string& to) -> base::Error {
        if (base::fs::RetryEINTR([&] { return ::link(from.c_str(), to.c_str()); }) != 0) {
          return base::PathErr("link", to, errno);
        }
        return {};
      },
  };
}

bool projectPathWithin(std::string_view root, std::string_view path) {
  const std::string r = base::fs::Clean(root);
  const std::string p = base::fs::Clean(path);
  if (base::fs::IsAbs(r) != base::fs::IsAbs(p)) return false;  // no relative path between them
  if (r == p) return true;
  if (r == "/") return true;
  if (r == ".") return p != ".." && !p.starts_with("../");
  // Both cleaned: p lies below r exactly when it continues r with a separator. A leading ".."
  // after r is impossible in a cleaned path, so a name such as "..a" below r counts as within.
  if (!p.starts_with(r) || p.size() <= r.size() || p[r.size()] != '/') return false;
  return true;
}

bool legacyProjectAppMatches(const std::string& root, const std::string& appID) {
  const std::string binding = bindingFile(root);
  if (auto st = base::fs::Stat(binding); st || !base::Is(st.error(), base::ErrNotExist)) {
    return bindingFileNames(binding, appID);
  }
  return markerFileNames(markerFile(root), appID);
}

base::Error ensureProjectAppBinding(const base::Context& ctx, const BindingServices& svc, const std::string& root,
                                    const std::string& appID) {
  const std::string dir = bindingDir(root);
  if (auto st = base::fs::Lstat(dir); st) {
    if (!resolvedWithin(root, dir)) return bindingFailure(CodeInvalidPreviewPath);
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return bindingFailure(CodeProjectAppMismatch);
  }

  const std::string file = bindingFile(root);
  if (auto st = base::fs::Lstat(file); st || !base::Is(st.error(), base::ErrNotExist)) {
    if (st && legacyProjectAppMatches(root, appID)) return {};
    return bindingFailure(CodeProjectAppMismatch);
  }
  if (auto st = base::fs::Lstat(markerFile(root)); st || !base::Is(st.error(), base::ErrNotExist)) {
    if (!st || !legacyProjectAppMatches(root, appID)) return bindingFailure(CodeProjectAppMismatch);
  }

  if (!svc.Apps) return bindingFailure(CodeProjectBindingLookupUnavailable);
  {
    auto [lctx, cancel] = base::WithTimeout(ctx, appLookupLimit);
    auto app = svc.Apps->GetApp(lctx, appID);
    cancel();
    if (!app) return app.error();
    if (app->ID != appID) return bindingFailure(CodeProjectAppMismatch);
  }
  if (auto err = ctx.Err()) return err;

  if (svc.Files.MkdirAll(dir, 0755)) return bindingFailure(CodeProjectBindingWriteFailed);
  if (!resolvedWithin(root, dir)) return bindingFailure(CodeInvalidPreviewPath);
  auto staging = svc.Files.CreateStaging(dir);
  if (!staging) return bindingFailure(CodeProjectBindingWriteFailed);
  struct removeStaging {
    std::string path;
    ~removeStaging() { (void)base::fs::Remove(path); }
  } cleanup{*staging};

  auto content = base::record::Marshal(projectBindingFile{appID});
  if (!content) return bindingFailure(CodeProjectBindingWriteFailed);
  if (svc.Files.WriteSynced(*staging, *content + "\n")) return bindingFailure(CodeProjectBindingWriteFailed);
  if (!svc.Files.Link(*staging, file)) return {};

  // Another request may have bound the project meanwhile: to the same app is success.
  if (base::fs::Stat(file) && legacyProjectAppMatches(root, appID)) return {};
  if (base::fs::Lstat(file)) return bindingFailure(CodeProjectAppMismatch);
  return bindingFailure(CodeProjectBindingWriteFailed);
}

}  // namespace quillo::core::methods::projects
