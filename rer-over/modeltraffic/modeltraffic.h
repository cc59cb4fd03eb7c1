// Model choice per user: resolves the candidate lists of a scene's strategy into one model per kind
// of call, by pinned users and corporations, by the last digit of the user id, or by a stable hash
// bucket of the user id (so one user always lands on the same model).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rer-over/configcenter/configs/model_traffic.h"

namespace rer_over::modeltraffic {

// Models is the result of GetModels; an empty text means no model is configured for that kind.
struct Models {
  std::string NoThink;
  std::string Think;
  std::string MutiModel;
  std::string Image;
  friend bool operator==(const Models&, const Models&) = default;
};

// UserHash is the 64-bit FNV-1a hash of the user id's bytes; UserBucket is it modulo 100.
uint64_t UserHash(std::string_view userID);
int UserBucket(std::string_view userID);

// Dispatch resolves one candidate list for a user.
std::string Dispatch(const std::vector<configcenter::configs::ModelTraffic>& rules, std::string_view userID,
                     std::string_view corpID);

// GetModels resolves the strategy named strategy ("Planner", "DataAnalysis", "QueryOptimization",
// anything else the default one), replaced whole by the scene's strategy of that name when the
// scene has one.
Models GetModels(const configcenter::configs::ModelTrafficConfig& cfg, std::string_view userID,
                 std::string_view corpID, std::string_view scene, std::string_view strategy);

}  // namespace rer_over::modeltraffic
