// The records of the manage_skills host operation: its request and its answer. Header only, so
// that the agent kit's operation table can name them without linking the skill manager.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace adk::sandbox::exec {

// ManageSkillsRequest is one action: "list", "install" (Path), "uninstall" (Names) or "inspect"
// (Path). The action is compared exactly.
struct ManageSkillsRequest {
  std::string Action;
  std::string Path;
  std::vector<std::string> Names;
};

// SkillListItem is one listed skill. The keys are written in sorted order, as the answer's peers
// read a map.
struct SkillListItem {
  std::string Description;
  std::string DirName;
  std::string Location;
  std::string Name;
  std::string Source;
  std::string Version;  // only when the front matter has one

  static constexpr std::string_view kRecordName = "SkillListItem";
  static constexpr std::string_view kRecordPackage = "exec";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("description", s.Description);
    v("dir_name", s.DirName);
    v("location", s.Location);
    v("name", s.Name);
    v("source", s.Source);
    v("version", s.Version, base::record::OmitEmpty);
  }
};

// SkillActionItem is what an install or uninstall did to one skill.
struct SkillActionItem {
  std::string DirName;
  std::string Error;  // only with a warning or a failure
  std::string Name;
  std::string Status;

  static constexpr std::string_view kRecordName = "SkillActionItem";
  static constexpr std::string_view kRecordPackage = "exec";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dir_name", s.DirName);
    v("error", s.Error, base::record::OmitEmpty);
    v("name", s.Name);
    v("status", s.Status);
  }
};

// ManageSkillsResult is the answer: Err empty on success; Skills for a list, Results for an
// install or uninstall. An inspection answers with Report, its whole answer map as a JSON object
// ("err" included), whose members are the service's.
struct ManageSkillsResult {
  std::string Err;
  std::optional<std::vector<SkillActionItem>> Results;
  std::optional<std::vector<SkillListItem>> Skills;
  std::string Report;

  const std::string& Error() const { return Err; }
  static constexpr std::string_view kRecordName = "ManageSkillsResult";
  static constexpr std::string_view kRecordPackage = "exec";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("results", s.Results, base::record::OmitEmpty);
    v("skills", s.Skills, base::record::OmitEmpty);
  }
};

}  // namespace adk::sandbox::exec
