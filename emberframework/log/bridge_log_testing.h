// For tests that check what reached the run log: read a run-log file back into its text, list the
// run-log files of a folder and parse their lines into records.
//
//   testsupport::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
//   ... the code under test writes through BridgeLogProxy ...
//   auto records = bridgelog::testing::readRunLog(bridgelog::testing::runLogFolder(dir.path(), "app"));
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emberframework/log/bridge_log_util.h"

namespace bridgelog::testing {

struct RunLogRecord {
  std::string time, level, module, tid, func, data;
};

inline constexpr std::string_view kRunLogHeader = "Time, Level, Module, Tid, Func, Data\r\n";

// The run-log folder of an application under a data root (what XDG_DATA_HOME names).
inline std::string runLogFolder(const std::string& dataRoot, const std::string& applicationName) {
  return dataRoot + "/Orvane/" + applicationName + "/runninglog";
}

// The plain text of a run-log file from the byte at offset on: the byte at offset p is XOR-ed with
// the key at p mod its length.
inline std::string descrambleFile(const std::string& path, int64_t offset = 0) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const int64_t size = static_cast<int64_t>(in.tellg());
  if (offset >= size) return {};
  std::string bytes(static_cast<size_t>(size - offset), '\0');
  in.seekg(offset);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  BridgeLogUtil::encodeXorInPlace(bytes.data(), bytes.size(),
                                  static_cast<size_t>(offset) % BridgeLogUtil::getXorKeyLen());
  return bytes;
}

// The paths of the run-log files ("<app>_log_<time>_<pid>.txt") of a folder, in name order, which
// is the order of their creation within one process.
inline std::vector<std::string> listRunLogFiles(const std::string& folder) {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return paths;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(".") || !name.ends_with(".txt") || name.find("_log_") == name.npos) continue;
    paths.push_back(folder + "/" + std::string(name));
  }
  ::closedir(dir);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The records of a descrambled file: the header, then lines of six fields separated by ", ", each
// bare or inside double quotes (a quote inside doubled), ending in "\r\n". Null when the text is
// not of that form.
inline std::optional<std::vector<RunLogRecord>> parseRunLog(std::string_view text) {
  if (!text.starts_with(kRunLogHeader)) return std::nullopt;
  size_t pos = kRunLogHeader.size();
  std::vector<RunLogRecord> records;
  while (pos < text.size()) {
    std::vector<std::string> fields;
    for (;;) {
      std::string field;
      if (pos < text.size() && text[pos] == '"') {
        ++pos;
        for (;;) {
          if (pos >= text.size()) return std::nullopt;
          if (text[pos] == '"') {
            if (pos + 1 < text.size() && text[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          field += text[pos++];
        }
      } else {
        while (pos < text.size() && text[pos] != ',' && text[pos] != '\r' && text[pos] != '\n' &&
               text[pos] != '"') {
          field += text[pos++];
        }
      }
      fields.push_back(std::move(field));
      if (text.substr(pos).starts_with(", ")) {
        pos += 2;
        continue;
      }
      if (text.substr(pos).starts_with("\r\n")) {
        pos += 2;
        break;
      }
      return std::nullopt;
    }
    if (fields.size() != 6) return std::nullopt;
    records.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
  }
  return records;
}

// Every record of the folder's run-log files, file after file; a file that does not parse adds a
// record whose level is "unparsable" and whose data is the file's path, so a test sees it.
inline std::vector<RunLogRecord> readRunLog(const std::string& folder) {
  std::vector<RunLogRecord> all;
  for (const std::string& path : listRunLogFiles(folder)) {
    auto records = parseRunLog(descrambleFile(path));
    if (!records) {
      all.push_back({.level = "unparsable", .data = path});
      continue;
    }
    all.insert(all.end(), records->begin(), records->end());
  }
  return all;
}

}  // namespace bridgelog::testing
