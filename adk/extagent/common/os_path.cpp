#include "adk/extagent/common/os_path.h"

#include "base/strings.h"

namespace adk::extagent::common {

bool IsWindows(std::string_view osName) { return base::ToLower(osName).starts_with("windows"); }

bool IsMac(std::string_view osName) {
  const std::string lower = base::ToLower(base::TrimSpace(osName));
  if (lower.starts_with("darwin")) return true;
  std::string squeezed;
  for (char c : lower) {
    if (c != ' ') squeezed.push_back(c);
  }
  return squeezed.find("macos") != std::string::npos;
}

std::string PathSep(std::string_view osName) { return IsWindows(osName) ? "\\\\" : "/"; }

std::string NormalizePath(std::string_view path, std::string_view osName) {
  if (!IsWindows(osName)) return std::string(path);
  return base::ReplaceAll(path, "\\", "\\\\");
}

std::string ToURIPath(std::string_view path) {
  const std::string slashed = base::ReplaceAll(path, "\\", "/");
  return base::ReplaceAll(slashed, "//", "/");
}

std::string NormalizeGitBashPath(std::string_view path, std::string_view osName) {
  if (!IsWindows(osName) || !path.starts_with('/')) return std::string(path);
  const std::string_view rest = path.substr(1);
  const size_t slash = rest.find('/');
  const std::string_view drive = rest.substr(0, slash);
  const bool letter =
      drive.size() == 1 && ((drive[0] >= 'a' && drive[0] <= 'z') || (drive[0] >= 'A' && drive[0] <= 'Z'));
  if (!letter) return std::string(path);
  std::string out;
  out.push_back(static_cast<char>(drive[0] >= 'a' ? drive[0] - 'a' + 'A' : drive[0]));
  out += ":\\";
  if (slash != std::string_view::npos) out += base::ReplaceAll(rest.substr(slash + 1), "/", "\\");
  return out;
}

}  // namespace adk::extagent::common
