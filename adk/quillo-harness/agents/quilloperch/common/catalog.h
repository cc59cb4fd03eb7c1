// The catalogues a run offers the model: its installed skills and the user's connectors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/user_input.h"
#include "base/json_record.h"

namespace adk::quillo_harness::agents::quilloperch::common {

constexpr std::string_view JSONRecordPackage(const void*) { return "quilloperch"; }

// Skill is one installed skill; a Source of "official" marks a skill shipped by the maker.
struct Skill {
  std::string Name;
  std::string Description;
  std::string Location;
  std::string Source;
  bool IsExpert = false;  // never written

  static constexpr std::string_view kRecordName = "Skill";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description);
    v("location", s.Location);
    v("source", s.Source, base::record::OmitEmpty);
  }
};

// SkillsConfig is the skills folder and the installed skills.
struct SkillsConfig {
  std::string Dir;
  std::vector<Skill> List;

  static constexpr std::string_view kRecordName = "Skills";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dir", s.Dir);
    v("skills", s.List);
  }
};

// ConnectorInfo is a connector of the user's, as the turn's connector changes also name them.
using extagent::common::ConnectorInfo;

// SortSkillsOfficialFirst: a copy with the "official" skills first, each group in its order.
std::vector<Skill> SortSkillsOfficialFirst(const std::vector<Skill>& skills);

}  // namespace adk::quillo_harness::agents::quilloperch::common
