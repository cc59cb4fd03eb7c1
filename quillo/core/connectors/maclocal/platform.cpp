// The Linux layer of the native platform: folders over the XDG user folders; the whole disk only
// when the user's own entry in the permission file grants it. This layer keeps no calendar,
// reminders or notes store yet: those connectors are never authorised here.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "quillo/core/connectors/maclocal/catalog.h"
#include "quillo/core/connectors/maclocal/files.h"
#include "quillo/core/connectors/maclocal/native.h"

namespace quillo::core::connectors::maclocal {

namespace {

constexpr std::string_view kPermissionFile = "permissions.json";

struct permissionFile {
  bool FullDisk = false;
  static constexpr std::string_view kRecordName = "permissionFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("full_disk", s.FullDisk);
  }
};

// fullDiskGranted reads the user's full-disk entry ("full_disk": true); absent means no.
bool fullDiskGranted() {
  auto dir = DefaultDataDir();
  if (!dir) return false;
  auto text = base::fs::ReadFile(base::fs::Join({*dir, kPermissionFile}));
  if (!text) return false;
  permissionFile file;
  if (auto err = base::record::UnmarshalValue(*text, file)) return false;
  return file.FullDisk;
}

class linuxPlatform final : public NativePlatform {
 public:
  explicit linuxPlatform(LinuxPlatformOptions opts) : files_{.DenyReadPaths = std::move(opts.DenyReadPaths)} {}

  base::Result<bool> Permission(const base::Context& ctx, const std::string& connector, bool request) override {
    if (auto err = ctx.Err()) return std::unexpected(err);
    if (FindDirectoryConnector(connector)) {
      if (!request) return true;
      auto dir = StandardDirectory(connector);
      if (!dir) return std::unexpected(dir.error());
      return !ProbeDirectoryAccess(ctx, *dir);
    }
    if (connector == "mac_local_files") return fullDiskGranted();
    return false;
  }

  base::Result<nlohmann::json> Run(const base::Context& ctx, const std::string& connector, const std::string& tool,
                                   const nlohmann::json& arguments) override {
    if (FindDirectoryConnector(connector) || connector == "mac_local_files") {
      return ServeFiles(ctx, files_, connector, tool, arguments);
    }
    return std::unexpected(base::Errorf("unsupported Mac connector: %s", connector));
  }

 private:
  const FilesOptions files_;
};

}  // namespace

base::Result<std::string> DefaultDataDir() {
  auto home = base::fs::UserHomeDir();
  if (!home) return std::unexpected(home.error());
  return base::fs::Join({*home, ".quillo", "maclocal"});
}

std::shared_ptr<NativePlatform> NewLinuxPlatform(LinuxPlatformOptions opts) {
  return std::make_shared<linuxPlatform>(std::move(opts));
}

base::Result<std::string> DecodeFileText(const base::Context& ctx, const std::string& path, const std::string& bytes) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  const std::string ext = internal::LowerExt(path);
  if (ext == ".pdf" || ext == ".doc" || ext == ".docx" || ext == ".rtf") {
    // No document extractor is built into this layer yet.
    return std::unexpected(base::New("不支持该文件格式或编码"));
  }
  if (!IsText(bytes)) return std::unexpected(base::New("不支持该文件格式或编码"));
  return bytes;
}

}  // namespace quillo::core::connectors::maclocal
