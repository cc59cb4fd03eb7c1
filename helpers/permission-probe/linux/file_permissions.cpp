#include "helpers/permission-probe/linux/file_permissions.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "helpers/permission-probe/probe.h"

namespace helpers::permission_probe::linux {

namespace {

// A status number the state tables do not know: the state then reads as unknown.
constexpr int64_t kUnknownStatus = -1;
constexpr int32_t kUnknownResult = -1;

// statusOf is the system's status number of a state in the file.
int64_t statusOf(const std::optional<std::string>& text) {
  if (!text) return 0;
  switch (StateFromText(*text).value_or(PermissionState::Unknown)) {
    case PermissionState::NotDetermined:
      return 0;
    case PermissionState::Restricted:
      return 1;
    case PermissionState::Denied:
      return 2;
    case PermissionState::Granted:
      return 3;
    case PermissionState::Limited:
      return 4;
    default:
      return kUnknownStatus;
  }
}

bool undecided(const std::optional<std::string>& text) {
  return !text || StateFromText(*text) == PermissionState::NotDetermined;
}

class FilePermissions final : public Permissions {
 public:
  explicit FilePermissions(std::string path) : path_(std::move(path)) {}

  int64_t AuthorizationStatus(EntityType type) override {
    auto file = ReadPermissionFile(path_);
    if (!file) return kUnknownStatus;
    return statusOf(type == EntityType::Event ? file->calendar : file->reminders);
  }

  // This store tells write-only access apart, as the newer systems do.
  bool IsAtLeastMacOS14() override { return true; }

  void RequestAccess(EntityType type, bool, std::function<void()> done) override {
    // A file that cannot be read is left as it is: writing it anew would lose its other states.
    if (auto file = ReadPermissionFile(path_)) {
      auto& state = type == EntityType::Event ? file->calendar : file->reminders;
      if (undecided(state)) {
        state = std::string(StateText(PermissionState::Granted));
        (void)write(*file);  // unwritten, the state reads as not determined still
      }
    }
    done();
  }

  bool IsRunning(std::string_view bundleId) override {
    if (bundleId != kNotesBundleId) return false;
    auto file = ReadPermissionFile(path_);
    return file && file->notesRunning;
  }

  std::optional<std::string> ApplicationURL(std::string_view) override { return std::nullopt; }

  void OpenInBackground(const std::string&, std::function<void(bool)> done) override { done(false); }

  void RunLoopStep(base::Duration most) override { std::this_thread::sleep_for(most); }

  std::optional<int32_t> DeterminePermissionToAutomate(std::string_view bundleId, bool askUser) override {
    if (bundleId != kNotesBundleId) return kProcessNotFound;
    auto file = ReadPermissionFile(path_);
    if (!file) return kUnknownResult;
    if (!file->notesRunning) return kProcessNotFound;
    if (undecided(file->notes)) {
      if (!askUser) return kAutomationConsentRequired;
      file->notes = std::string(StateText(PermissionState::Granted));
      if (write(*file)) return kAutomationConsentRequired;
      return kAutomationGranted;
    }
    switch (StateFromText(*file->notes).value_or(PermissionState::Unknown)) {
      case PermissionState::Granted:
        return kAutomationGranted;
      case PermissionState::Denied:
        return kAutomationNotPermitted;
      default:
        return kUnknownResult;
    }
  }

 private:
  base::Error write(const PermissionFile& file) {
    auto text = base::record::Marshal(file);
    if (!text) return text.error();
    if (base::Error err = base::fs::MkdirPrivate(base::fs::Dir(path_))) return err;
    return base::fs::WriteSecretFile(path_, *text + "\n");
  }

  std::string path_;
};

}  // namespace

std::string DefaultFilePath() {
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && base::fs::IsAbs(xdg)) {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = base::fs::Join({home, ".config"});
  } else {
    config = ".config";
  }
  return base::fs::Join({config, "permission-probe", "permissions.json"});
}

std::unique_ptr<Permissions> NewFilePermissions(std::string path) {
  return std::make_unique<FilePermissions>(std::move(path));
}

base::Result<PermissionFile> ReadPermissionFile(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return PermissionFile{};
    return std::unexpected(text.error());
  }
  auto file = base::record::Decode<PermissionFile>(*text);
  if (!file) return std::unexpected(base::Errorf("read %s: %w", path, file.error()));
  return file;
}

std::unique_ptr<Permissions> NewSystemPermissions() { return NewFilePermissions(DefaultFilePath()); }

}  // namespace helpers::permission_probe::linux
