// The installed suite's version, read from the application bundle's property list
// (Contents/Info.plist above the executable), and the minimum version that velocli serves. Every
// look-up answers with nothing instead of failing; version_read_hint says why nothing was read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace velocli::doctor {

// Version is a four-part version: 12.1.26050.26050.
using Version = std::array<uint32_t, 4>;

// min_version_str is "12.1.26050.26050".
std::string min_version_str();
// meets_minimum: the third component is at least the minimum's (26050); the others are not
// compared.
bool meets_minimum(const Version& v);
std::string format_version(const Version& v);

// read_velo_file_version reads the version beside the executable (its sibling velo.exe first),
// else of the executable itself; none when the path has no parent.
std::optional<Version> read_velo_file_version(const base::Context& ctx, const std::string& exe_path);
// file_version reads a path's version from its bundle's Info.plist; a binary property list is
// converted with /usr/bin/plutil.
std::optional<Version> file_version(const base::Context& ctx, const std::string& path);
// macos_info_plist walks up from path (itself first), at most 8 levels, to the first
// <dir>/Contents/Info.plist that exists.
std::optional<std::string> macos_info_plist(const std::string& path);
// plist_string_value is the text of <string> right after <key>key</key>, white space trimmed
// (a plain text search; entities are not decoded).
std::optional<std::string> plist_string_value(std::string_view plist, std::string_view key);
// numeric_segments splits at "." and " " (empty pieces dropped) into 1 to 4 unsigned 32-bit
// numbers (an optional leading "+"); none otherwise.
std::optional<std::vector<uint32_t>> numeric_segments(std::string_view text);
// macos_version_read_hint explains, after file_version failed, why no version was read.
std::string macos_version_read_hint(const std::string& exe_path);

namespace internal {
// FileVersion is file_version with the converter of binary property lists given.
std::optional<Version> FileVersion(const base::Context& ctx, const std::string& path,
                                   const std::string& plutil);
}  // namespace internal

}  // namespace velocli::doctor
