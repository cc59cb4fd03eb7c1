// The fixed Seatbelt rule texts every generated profile is assembled from: the base policy (always
// first), the preferences rules (with full-disk read), and the platform-defaults and
// temporary-directory rules (when the policy asks for the minimal platform defaults). Each ends with
// a line break.
#pragma once

#include <string_view>

namespace adk::sandbox::seatbelt {

extern const std::string_view SeatbeltBasePolicy;
extern const std::string_view SeatbeltPreferencesPolicy;
extern const std::string_view SeatbeltPlatformDefaultsPolicy;
extern const std::string_view SeatbeltTemporaryDirectoriesPolicy;
// SeatbeltNetworkRules end every non-empty network section.
extern const std::string_view SeatbeltNetworkRules;

}  // namespace adk::sandbox::seatbelt
