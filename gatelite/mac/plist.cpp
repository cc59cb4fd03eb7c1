#include "gatelite/mac/plist.h"

#include "gatelite/mac/mac_platform.h"
#include "gatelite/src/log.h"

namespace gatelite {

bool writePlist(const StdString& path, const std::map<StdString, StdString>& map) {
  if (path.empty()) {
    logWarning("writePlist", "filename is null");
    return false;
  }
  mac::Dictionary dictionary;
  for (const auto& [key, value] : map) dictionary[key] = value;
  const bool ok = mac::Platform().writeDictionary(path, dictionary);
  for (auto& [key, value] : dictionary) WipeBytes(value.data(), value.size());
  if (!ok) {
    logWarning("writePlist", "write plist failed");
    return false;
  }
  return true;
}

std::map<StdString, StdString> readPlist(const StdString& path) {
  std::map<StdString, StdString> map;
  if (path.empty()) {
    logWarning("readPlist", "filename is null");
    return map;
  }
  std::optional<mac::Dictionary> dictionary = mac::Platform().readDictionary(path);
  if (!dictionary) return map;
  for (auto& [key, value] : *dictionary) {
    map.emplace(key, value);
    WipeBytes(value.data(), value.size());
  }
  return map;
}

StdString homePlistPath(const std::string& folder, const std::string& file) {
  mac::IMacPlatform& platform = mac::Platform();
  const std::string home = platform.homeDirectory();
  if (home.empty()) return "";
  const std::string dir = home + "/" + folder;
  if (!platform.pathExists(dir) && !platform.createDirectories(dir)) return "";
  const std::string path = platform.expandTilde(dir + "/" + file);
  if (!platform.pathExists(path) && !platform.createEmptyFile(path)) return "";
  return path;
}

}  // namespace gatelite
