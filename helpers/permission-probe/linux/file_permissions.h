// The Linux permissions: no system service keeps these permissions here, so a private file of
// states in the user's configuration folder stands for it. A permission the file does not name is
// not determined; a request grants one that is not determined yet (as a user who allows it), and
// leaves a decided one as it is. Notes counts as running when the file says so; it cannot be
// started, as no such application is installed.
//
//   {"apple_calendar":"granted","apple_notes":"denied","apple_reminders":"limited","notes_running":true}
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_record.h"
#include "helpers/permission-probe/permissions.h"

namespace helpers::permission_probe::linux {

// PermissionFile is the file's content: each state by its printed text.
struct PermissionFile {
  std::optional<std::string> calendar;
  std::optional<std::string> notes;
  std::optional<std::string> reminders;
  bool notesRunning = false;

  static constexpr std::string_view kRecordName = "PermissionFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("apple_calendar", s.calendar, base::record::OmitEmpty);
    v("apple_notes", s.notes, base::record::OmitEmpty);
    v("apple_reminders", s.reminders, base::record::OmitEmpty);
    v("notes_running", s.notesRunning, base::record::OmitEmpty);
  }
};

// DefaultFilePath is permission-probe/permissions.json in $XDG_CONFIG_HOME (when absolute), else
// in ~/.config.
std::string DefaultFilePath();

// NewFilePermissions keeps the states in the file at path (0600, in a 0700 folder once written).
std::unique_ptr<Permissions> NewFilePermissions(std::string path);

// NewSystemPermissions keeps the states in the file at DefaultFilePath.
std::unique_ptr<Permissions> NewSystemPermissions();

// ReadPermissionFile reads the file; a missing file is an empty one.
base::Result<PermissionFile> ReadPermissionFile(const std::string& path);

}  // namespace helpers::permission_probe::linux
