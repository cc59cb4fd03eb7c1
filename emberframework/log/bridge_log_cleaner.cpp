#include "emberframework/log/bridge_log_cleaner.h"

#include <dirent.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "emberframework/log/bridge_log_util.h"

namespace bridgelog {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text after the last "_log_" of a name ending in ".txt", when something comes before it.
std::optional<std::string_view> extractLogSuffix(std::string_view name) {
  if (name.size() <= 4 || !name.ends_with(".txt")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 4);
  const size_t at = stem.rfind("_log_");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return stem.substr(at + 5);
}

// Calls visit with every name of the folder that does not begin with a full stop; false when the
// folder cannot be opened.
bool forEachName(const std::wstring& folder, const std::function<void(const std::string&)>& visit) {
  const std::string narrow = BridgeLogUtil::narrowFromWide(folder);
  if (narrow.empty()) return false;
  DIR* dir = ::opendir(narrow.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    visit(name);
  }
  ::closedir(dir);
  return true;
}

}  // namespace

bool BridgeLogCleaner::isNewLogName(const std::string& name) {
  const auto suffix = extractLogSuffix(name);
  if (!suffix) return false;
  const size_t underscore = suffix->find('_');
  if (underscore != 14 || !allDigits(suffix->substr(0, 14))) return false;
  const std::string_view pid = suffix->substr(15);
  return !pid.empty() && allDigits(pid);
}

bool BridgeLogCleaner::isOldLogName(const std::string& name) {
  const auto suffix = extractLogSuffix(name);
  return suffix && suffix->size() == 14 && allDigits(*suffix) && suffix->starts_with("20");
}

void BridgeLogCleaner::runOnce(const std::wstring& folder, int64_t maxAgeMs, int64_t nowMs) {
  (void)forEachName(folder, [&](const std::string& name) {
    if (!isNewLogName(name) && !isOldLogName(name)) return;
    const std::wstring path = BridgeLogUtil::joinPath(folder, BridgeLogUtil::wideFromNarrow(name));
    const RegularFileInfo info = BridgeLogUtil::statRegularFile(path);
    if (info.isRegular && nowMs - info.mtimeMs > maxAgeMs) (void)BridgeLogUtil::removeFile(path);
  });
}

int64_t BridgeLogCleaner::sumTodayLogSizes(const std::wstring& folder, const std::string& applicationName,
                                           int32_t date) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08d", static_cast<int>(date));
  const std::string prefix = applicationName + "_log_" + digits;
  int64_t total = 0;
  const bool listed = forEachName(folder, [&](const std::string& name) {
    if (!name.starts_with(prefix) || !isNewLogName(name)) return;
    const RegularFileInfo info =
        BridgeLogUtil::statRegularFile(BridgeLogUtil::joinPath(folder, BridgeLogUtil::wideFromNarrow(name)));
    if (info.isRegular) total += info.size;
  });
  return listed ? total : 0;
}

}  // namespace bridgelog
