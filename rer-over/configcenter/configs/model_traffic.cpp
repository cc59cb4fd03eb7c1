#include "rer-over/configcenter/configs/model_traffic.h"

#include <algorithm>
#include <set>

#include "base/fmt.h"
#include "rer-over/configcenter/configs/codec.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::configcenter::configs {

const std::string_view DefaultModelTrafficTOML = R"toml(
Planner = "Doubao-Seed-2.0-pro"

[Default]
NoThink = "Doubao-Seed-2.0-pro"
Think = "Doubao-Seed-2.0-pro"
Multimodal = "Doubao-Seed-2.0-pro"
Image = "Doubao-image-seedream-v4.5"

[DataAnalysis]
NoThink = "deepseek-chat-analysis"
Think = "deepseek-reasoner-analysis"

[Scenes.Ent.Ent]
Think = "glm-4.6"
Multimodal = "Doubao-Seed-1.8"

[Scenes.Ent.EntDataAnalysis]
NoThink = "glm-4.6-analysis"
Think = "glm-4.6-analysis"

[Scenes.Ent.EntPlanner]
NoThink = "glm-4.6"
Think = "glm-4.6"

[Scenes.Ent.EntImage]
Multimodal = "Doubao-Seed-1.8"

[Scenes.CC.MiniSearch]
NoThink = "glm-4.5-air"

[Scenes.VELO.GuideRecommend]
NoThink = "doubao-seed-2.1-lite"

[Scenes.WebV2.General]
Think = "Doubao-Seed-2.0-pro"

[Scenes.WebV2.ImageName]
NoThink = "doubao-seed-2.1-lite"

[Scenes.WebV2.Text2Image]
Think = "Doubao-image-seedream-v4.5"

[Scenes.WebV2.Image2Image]
Think = "Doubao-image-seedream-v4.5"

[Scenes.VELOCreator.General]
Think = "Doubao-Seed-2.0-pro"

[Scenes.VELOCreator.GenerateHTML]
Think = "Doubao-Seed-2.0-pro"

[Scenes.VELOCreator.GenerateLayout]
Think = "Doubao-Seed-2.0-pro"

[Scenes.VELOCreator.Summarize]
Think = "Doubao-Seed-2.0-pro"

[Scenes.VELOEditor.General]
Think = "Doubao-Seed-2.0-pro"

[Scenes.VCALCCreator.General]
Think = "glm-5"

[Scenes.VCALCEditor.General]
Think = "glm-5"

[Scenes.VCALCAnalyzer.General]
Think = "glm-5"

[Scenes.PPTCreator.PPTImagePlanning]
NoThink = "glm-5"
Think = "glm-5"

[Scenes.PPTCreator.Text2Image]
NoThink = "Doubao-image-seedream-v5.0-lite"
Think = "Doubao-image-seedream-v5.0-lite"

[Scenes.QuilloPerch.MemoryMigration]
NoThink = "glm-5-turbo"

[Scenes.QuilloPerch.ProjectInsight]
NoThink = "glm-5-turbo"

[Scenes.QuilloPerch.GenerateVideo]
Think = "doubao-seedance-2-0-mini-260615"
)toml";

namespace {

ModelTraffic single(const std::string& model) {
  ModelTraffic t;
  t.Model = model;
  t.Ratio = 100;
  return t;
}

base::Error decodeList(const nlohmann::json& v, std::vector<ModelTraffic>& out) {
  if (v.is_string()) {
    out = {single(v.get<std::string>())};
    return {};
  }
  if (!v.is_array()) return base::Errorf("unexpected type for ModelTraffic: %s", codec::GoTypeName(v));
  std::vector<ModelTraffic> rules;
  for (const auto& e : v) {
    if (e.is_string()) {
      rules.push_back(single(e.get<std::string>()));
    } else if (e.is_object()) {
      ModelTraffic t;
      if (auto err = codec::DecodeDoc(e, t, codec::Mode::JSON, "")) return err;
      rules.push_back(std::move(t));
    } else {
      return base::Errorf("unexpected type for ModelTraffic: %s", codec::GoTypeName(e));
    }
  }
  std::stable_sort(rules.begin(), rules.end(),
                   [](const ModelTraffic& a, const ModelTraffic& b) { return a.Ratio < b.Ratio; });
  out = std::move(rules);
  return {};
}

base::Error validateList(const std::string& name, const std::vector<ModelTraffic>& list) {
  if (list.empty()) return {};
  const bool tails =
      std::any_of(list.begin(), list.end(), [](const ModelTraffic& t) { return !t.UIDTails.empty(); });
  if (!tails) {
    int64_t sum = 0;
    for (const auto& t : list) sum += t.Ratio;
    if (sum != 100) return base::Errorf("model traffic [%s] ratio sum must be 100, got %d", name, sum);
    return {};
  }
  std::set<std::string> seen;
  for (const auto& t : list) {
    if (t.Model.empty())
      return base::Errorf("model traffic [%s] uid tail rule model must not be empty", name);
    if (t.UIDTails.empty()) {
      return base::Errorf(
          "model traffic [%s] all rules must have uid_tails when uid tail routing is enabled; rule with "
          "model=%q has "
          "no uid_tails",
          name, t.Model);
    }
    if (!t.UserIDs.empty() || !t.CorpIDs.empty()) {
      return base::Errorf("model traffic [%s] uid tail rule with model=%q cannot set user_ids or corp_ids",
                          name, t.Model);
    }
    if (t.Ratio != 0)
      return base::Errorf("model traffic [%s] uid tail rule with model=%q cannot set ratio", name, t.Model);
    for (const auto& tail : t.UIDTails) {
      if (tail.size() != 1 || tail[0] < '0' || tail[0] > '9') {
        return base::Errorf("model traffic [%s] uid tail %q must be a single decimal digit", name, tail);
      }
      if (!seen.insert(tail).second) {
        return base::Errorf("model traffic [%s] uid tail %q is configured more than once", name, tail);
      }
    }
  }
  if (seen.size() != 10) {
    return base::Errorf("model traffic [%s] uid tail rules must cover every digit 0-9, got %d digits", name,
                        seen.size());
  }
  return {};
}

base::Error validateStrategy(const std::string& name, const ModelStrategy& s) {
  if (auto err = validateList(name + ".NoThink", s.NoThink)) return err;
  if (auto err = validateList(name + ".Think", s.Think)) return err;
  if (auto err = validateList(name + ".Multimodal", s.Multimodal)) return err;
  return validateList(name + ".Image", s.Image);
}

}  // namespace

base::Error ModelStrategy::UnmarshalTOML(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto rule = single(value.get<std::string>());
    NoThink = Think = Multimodal = Image = {rule};
    return {};
  }
  if (value.is_object()) {
    ModelStrategy fresh;
    const std::pair<const char*, std::vector<ModelTraffic>*> lists[] = {{"NoThink", &fresh.NoThink},
                                                                        {"Think", &fresh.Think},
                                                                        {"Multimodal", &fresh.Multimodal},
                                                                        {"Image", &fresh.Image}};
    for (const auto& [key, list] : lists) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (auto err = decodeList(*it, *list)) return err;
    }
    *this = std::move(fresh);
    return {};
  }
  if (value.is_array()) return decodeList(value, Think);
  return base::Errorf("unexpected type for ModelStrategy: %s", codec::GoTypeName(value));
}

ModelTrafficConfig ModelTrafficConfig::Defaults() {
  ModelTrafficConfig c;
  if (auto err = c.DecodeTOML(DefaultModelTrafficTOML))
    pkg::logs::Fatal("init model default config failed:", err);
  return c;
}

base::Error ModelTrafficConfig::Validate() const {
  const std::pair<const char*, const ModelStrategy*> named[] = {{"DefaultConfig", &DefaultConfig},
                                                                {"DataAnalysis", &DataAnalysis},
                                                                {"Planner", &Planner},
                                                                {"QueryOptimization", &QueryOptimization}};
  for (const auto& [name, s] : named) {
    if (auto err = validateStrategy(name, *s)) return err;
  }
  for (const auto& [scene, strategies] : Scenes) {
    for (const auto& [name, s] : strategies) {
      if (auto err = validateStrategy(scene + "." + name, s)) return err;
    }
  }
  return {};
}

CONFIG_RECORD_IMPL(ModelTrafficConfig)

}  // namespace rer_over::configcenter::configs
