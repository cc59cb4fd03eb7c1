// Model traffic: candidate models per strategy and scene, and the rules that pick one per user.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "rer-over/configcenter/configs/fields.h"

namespace rer_over::configcenter::configs {

// ModelTraffic is one rule of a candidate list.
struct ModelTraffic {
  std::string Model;
  int64_t Ratio = 0;
  std::vector<std::string> CorpIDs;
  std::vector<std::string> UserIDs;
  std::vector<std::string> UIDTails;

  static constexpr std::string_view kTypeName = "configs.ModelTraffic";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Model", "model"), s.Model);
    v(F("Ratio", "ratio"), s.Ratio);
    v(F("CorpIDs", "corp_ids"), s.CorpIDs);
    v(F("UserIDs", "user_ids"), s.UserIDs);
    v(F("UIDTails", "uid_tails"), s.UIDTails);
  }
};

// ModelStrategy holds the four candidate lists of a strategy. Its TOML value may be a model name, a
// table of lists, or an array of tables (the Think list).
struct ModelStrategy {
  std::vector<ModelTraffic> NoThink;
  std::vector<ModelTraffic> Think;
  std::vector<ModelTraffic> Multimodal;
  std::vector<ModelTraffic> Image;

  static constexpr std::string_view kTypeName = "configs.ModelStrategy";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("NoThink", "no_think"), s.NoThink);
    v(F("Think", "think"), s.Think);
    v(F("Multimodal", "multimodal"), s.Multimodal);
    v(F("Image", "image"), s.Image);
  }
  // UnmarshalTOML decodes the strategy from a TOML value (given in its JSON image: texts, tables
  // as objects, arrays as arrays).
  base::Error UnmarshalTOML(const nlohmann::json& value);
};

class ModelTrafficConfig : public DefaultValue, public ValidatedValue {
  CONFIG_RECORD(ModelTrafficConfig)
  ModelStrategy DefaultConfig;
  ModelStrategy DataAnalysis;
  ModelStrategy Planner;
  ModelStrategy QueryOptimization;
  std::map<std::string, std::map<std::string, ModelStrategy>> Scenes;

  static constexpr std::string_view kTypeName = "configs.ModelTrafficConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("DefaultConfig", "default_config").WithTOML("Default"), s.DefaultConfig);
    v(F("DataAnalysis", "data_analysis").WithTOML("DataAnalysis"), s.DataAnalysis);
    v(F("Planner", "planner").WithTOML("Planner"), s.Planner);
    v(F("QueryOptimization", "query_optimization").WithTOML("QueryOptimization"), s.QueryOptimization);
    v(F("Scenes", "scenes").WithTOML("Scenes"), s.Scenes);
  }
  base::Error Validate() const override;
};

// DefaultModelTrafficTOML is the built-in strategy text that Default decodes.
extern const std::string_view DefaultModelTrafficTOML;

}  // namespace rer_over::configcenter::configs
