// The folder and file tools of the Linux layer (internal to the package).
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/confined/road.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::core::connectors::maclocal {

// StandardDirectory is the folder connector's folder: the XDG user folder, else $HOME/<name>.
base::Result<std::string> StandardDirectory(std::string_view connector);

// FileAccess is the target of one call: for a folder connector the folder's descriptor, beneath
// which every path is resolved, and the path relative to it; else an absolute path. With the
// session's confined helper the folder, and every whole-disk path, is opened by it, in the
// sandbox's view and with its rights; what is reached beneath a folder it opened stays in that
// view.
class FileAccess {
 public:
  ~FileAccess();
  FileAccess(const FileAccess&) = delete;
  FileAccess& operator=(const FileAccess&) = delete;

  const std::string& Path() const { return path_; }
  std::string Absolute(std::string_view rel) const;
  // Open opens a path beneath the folder (a whole-disk path without one), through the helper when
  // the target has one.
  base::Result<int> Open(const base::Context& ctx, const std::string& path, int flags, mode_t mode) const;
  // The roads judge what they opened by the session's road (its access map and the files the
  // host keeps), as the sandbox would: a folder it hides is not listed and not searched, a file it
  // hides not read (ErrProtectedFile), and a write lands only where it is neither hidden nor
  // read-only.
  base::Result<std::vector<std::string>> List(const base::Context& ctx, const adk::sandbox::confined::Road& road) const;
  base::Result<std::vector<std::string>> Search(const base::Context& ctx, const std::string& name,
                                                const adk::sandbox::confined::Road& road) const;
  // Snapshot reads the file whole; one the policy protects or the map hides is refused with
  // ErrProtectedFile.
  base::Result<std::string> Snapshot(const base::Context& ctx, const adk::sandbox::confined::Road& road) const;
  // Write creates or replaces the file; an existing one the policy protects is never changed.
  base::Error Write(const base::Context& ctx, const std::string& data, bool overwrite,
                    const adk::sandbox::confined::Road& road) const;

 private:
  FileAccess() = default;
  friend base::Result<std::unique_ptr<FileAccess>> OpenFileAccess(const base::Context& ctx, const std::string& base,
                                                                   const std::string& path,
                                                                   adk::sandbox::confined::Helper* helper);
  int root_ = -1;
  std::string base_;
  std::string path_;
  adk::sandbox::confined::Helper* helper_ = nullptr;
};

// ErrProtectedFile: the file is one the host keeps from tools; each connector answers it in its own words.
extern const base::Error ErrProtectedFile;

// OpenFileAccess opens the target of path: beneath base for a folder connector, else on the whole
// disk; through helper when given (the session's confined one), else on the host.
base::Result<std::unique_ptr<FileAccess>> OpenFileAccess(const base::Context& ctx, const std::string& base,
                                                         const std::string& path,
                                                         adk::sandbox::confined::Helper* helper = nullptr);

// ReadDirectory reads at most limit names of an open directory ("." and ".." left out).
base::Result<std::vector<std::string>> ReadDirectory(const base::Context& ctx, int dirFD, size_t limit);
// ReadFileData reads at most limit bytes, 1 MiB a request.
base::Result<std::string> ReadFileData(const base::Context& ctx, int fileFD, size_t limit);
// DecodeFileText is a file's text: plain text as it is, documents by their readers.
base::Result<std::string> DecodeFileText(const base::Context& ctx, const std::string& path, const std::string& bytes);
// ProbeDirectoryAccess: the folder can be listed and written.
base::Error ProbeDirectoryAccess(const base::Context& ctx, const std::string& folder);

struct FilesOptions {
  // Protected is the host's policy of the files no connector reads or replaces; none protects nothing.
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
};
// ServeFiles serves one folder or whole-disk tool call through the road of the session that makes
// it (confined::RoadOf(ctx)): a call that carries none is refused (confined::ErrNoRoad).
base::Result<nlohmann::json> ServeFiles(const base::Context& ctx, const FilesOptions& opts, const std::string& connector,
                                        const std::string& tool, const nlohmann::json& args);

}  // namespace quillo::core::connectors::maclocal
