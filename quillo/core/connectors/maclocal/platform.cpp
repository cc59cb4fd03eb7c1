// The Linux layer of the native platform: folders over the XDG user folders; the whole disk only
// when the user's own entry in the permission file grants it; calendar, reminders and notes over
// the layer's own store (store.h). The permission file (DefaultDataDir/permissions.json, 0600)
// keeps the status of the calendar, the reminders and the notes (0 not determined, 1 restricted,
// 2 denied, 3 full access, 4 write only); the authorisation mode grants and records full access
// where the user is asked for the first time, and upgrades write-only calendar access.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "quillo/core/connectors/maclocal/catalog.h"
#include "quillo/core/connectors/maclocal/files.h"
#include "quillo/core/connectors/maclocal/native.h"
#include "quillo/core/connectors/maclocal/store.h"

namespace quillo::core::connectors::maclocal {

namespace {

constexpr std::string_view kPermissionFile = "permissions.json";

constexpr int64_t kNotDetermined = 0;
constexpr int64_t kFullAccess = 3;
constexpr int64_t kWriteOnly = 4;

struct permissionFile {
  int64_t Events = kNotDetermined;
  int64_t Reminders = kNotDetermined;
  int64_t Notes = kNotDetermined;
  bool FullDisk = false;
  static constexpr std::string_view kRecordName = "permissionFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("events", s.Events);
    v("reminders", s.Reminders);
    v("notes", s.Notes);
    v("full_disk", s.FullDisk);
  }
};

base::Result<std::string> permissionPath() {
  auto dir = DefaultDataDir();
  if (!dir) return std::unexpected(dir.error());
  return base::fs::Join({*dir, kPermissionFile});
}

// readPermissions reads the file; a missing file is all "not determined". A file that does not
// read is answered as such, so that it is never overwritten.
base::Result<permissionFile> readPermissions() {
  auto path = permissionPath();
  if (!path) return std::unexpected(path.error());
  auto text = base::fs::ReadFile(*path);
  if (!text) {
    if (!base::fs::Stat(*path)) return permissionFile{};
    return std::unexpected(text.error());
  }
  permissionFile file;
  if (auto err = base::record::UnmarshalValue(*text, file)) return std::unexpected(err);
  return file;
}

base::Error writePermissions(const permissionFile& file) {
  auto path = permissionPath();
  if (!path) return path.error();
  if (auto err = base::fs::MkdirAll(base::fs::Dir(*path), 0700)) return err;
  auto text = base::record::Marshal(file);
  if (!text) return text.error();
  return base::fs::WriteSecretFile(*path, *text);
}

// Which status of the file a connector's permission is.
int64_t permissionFile::*statusOf(std::string_view connector) {
  if (connector == "apple_calendar") return &permissionFile::Events;
  if (connector == "apple_reminders") return &permissionFile::Reminders;
  return &permissionFile::Notes;
}

// storePermission decides the calendar, reminders or notes permission; in the authorisation mode
// a status not yet determined (or write-only calendar access) is granted and recorded.
base::Result<bool> storePermission(const std::string& connector, bool request) {
  auto file = readPermissions();
  if (!file) return false;
  int64_t& status = (*file).*statusOf(connector);
  if (status == kFullAccess) return true;
  if (!request) return false;
  const bool ask = status == kNotDetermined || (connector == "apple_calendar" && status == kWriteOnly);
  if (!ask) return false;
  status = kFullAccess;
  if (auto err = writePermissions(*file)) return std::unexpected(err);
  return true;
}

class linuxPlatform final : public NativePlatform {
 public:
  explicit linuxPlatform(LinuxPlatformOptions opts) : files_{.Protected = std::move(opts.Protected)} {}

  base::Result<bool> Permission(const base::Context& ctx, const std::string& connector, bool request) override {
    if (auto err = ctx.Err()) return std::unexpected(err);
    if (FindDirectoryConnector(connector)) {
      if (!request) return true;
      auto dir = StandardDirectory(connector);
      if (!dir) return std::unexpected(dir.error());
      return !ProbeDirectoryAccess(ctx, *dir);
    }
    if (connector == "mac_local_files") {
      auto file = readPermissions();
      return file && file->FullDisk;
    }
    if (connector == "apple_calendar" || connector == "apple_reminders" || connector == "apple_notes") {
      return storePermission(connector, request);
    }
    return false;
  }

  base::Result<nlohmann::json> Run(const base::Context& ctx, const std::string& connector, const std::string& tool,
                                   const nlohmann::json& arguments) override {
    if (FindDirectoryConnector(connector) || connector == "mac_local_files") {
      return ServeFiles(ctx, files_, connector, tool, arguments);
    }
    if (connector == "apple_calendar" || connector == "apple_reminders" || connector == "apple_notes") {
      auto store = LocalStore::OpenDefault(ctx);
      if (!store) return std::unexpected(StoreFailure(ctx, store.error()));
      if (connector == "apple_calendar") return ServeCalendar(ctx, **store, tool, arguments);
      if (connector == "apple_reminders") return ServeReminders(ctx, **store, tool, arguments);
      return ServeNotes(ctx, **store, tool, arguments);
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

}  // namespace quillo::core::connectors::maclocal
