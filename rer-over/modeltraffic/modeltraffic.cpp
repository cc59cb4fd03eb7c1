#include "rer-over/modeltraffic/modeltraffic.h"

#include <algorithm>

#include "rer-over/pkg/logs/logs.h"

namespace rer_over::modeltraffic {

using configcenter::configs::ModelStrategy;
using configcenter::configs::ModelTraffic;
using configcenter::configs::ModelTrafficConfig;

uint64_t UserHash(std::string_view userID) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : userID) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

int UserBucket(std::string_view userID) { return static_cast<int>(UserHash(userID) % 100); }

namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string Dispatch(const std::vector<ModelTraffic>& rules, std::string_view userID,
                     std::string_view corpID) {
  if (rules.empty()) return "";
  const bool byTail =
      std::any_of(rules.begin(), rules.end(), [](const ModelTraffic& r) { return !r.UIDTails.empty(); });
  if (byTail) {
    if (userID.empty() || userID.back() < '0' || userID.back() > '9') {
      pkg::logs::Warnf("modelDispatcher: cannot route uid tail for empty or non-decimal uid");
      return "";
    }
    const std::string tail(1, userID.back());
    for (const auto& r : rules) {
      if (contains(r.UIDTails, tail)) return r.Model;
    }
    pkg::logs::Warnf("modelDispatcher: uid tail %q did not match any configured model", tail);
    return "";
  }
  for (const auto& r : rules) {
    if (contains(r.UserIDs, userID)) return r.Model;
  }
  for (const auto& r : rules) {
    if (contains(r.CorpIDs, corpID)) return r.Model;
  }
  const int bucket = UserBucket(userID);
  int64_t sum = 0;
  for (const auto& r : rules) {
    sum += r.Ratio;
    if (bucket < sum) return r.Model;
  }
  pkg::logs::Warnf("modelDispatcher: hash=%d missed all buckets, fallback to last, uid=%s corpID=%s", bucket,
                   std::string(userID), std::string(corpID));
  return rules.back().Model;
}

Models GetModels(const ModelTrafficConfig& cfg, std::string_view userID, std::string_view corpID,
                 std::string_view scene, std::string_view strategy) {
  const ModelStrategy* s = &cfg.DefaultConfig;
  if (strategy == "Planner")
    s = &cfg.Planner;
  else if (strategy == "DataAnalysis")
    s = &cfg.DataAnalysis;
  else if (strategy == "QueryOptimization")
    s = &cfg.QueryOptimization;
  if (auto sc = cfg.Scenes.find(std::string(scene)); sc != cfg.Scenes.end()) {
    if (auto st = sc->second.find(std::string(strategy)); st != sc->second.end()) s = &st->second;
  }
  Models m;
  m.NoThink = Dispatch(s->NoThink, userID, corpID);
  m.Think = Dispatch(s->Think, userID, corpID);
  m.MutiModel = Dispatch(s->Multimodal, userID, corpID);
  m.Image = Dispatch(s->Image, userID, corpID);
  return m;
}

}  // namespace rer_over::modeltraffic
