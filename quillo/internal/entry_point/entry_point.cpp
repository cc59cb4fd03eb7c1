#include "quillo/internal/entry_point/entry_point.h"

#include <set>
#include <string>

namespace quillo::internal::entry_point {

namespace {

const std::set<std::string, std::less<>>& knownClientTypes() {
  static const std::set<std::string, std::less<>> types{
      "quillo_perch",          "pc_browser", "pc_morvik",      "pc_velo",
      "velo_separate",         "web_morvik", "ios_morvik",     "android_morvik",
      "harmony_morvik",        "quillo_ios", "quillo_android", "quillo_ios_remote",
      "quillo_android_remote",
  };
  return types;
}

}  // namespace

bool IsValid(std::string_view clientType) { return knownClientTypes().contains(clientType); }

}  // namespace quillo::internal::entry_point
