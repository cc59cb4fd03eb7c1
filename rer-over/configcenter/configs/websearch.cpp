#include "rer-over/configcenter/configs/websearch.h"

#include <set>

#include "base/fmt.h"
#include "base/strings.h"

namespace rer_over::configcenter::configs {
namespace {

constexpr uint64_t kFNVOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFNVPrime;
  }
  return h;
}

bool knownDataSource(std::string_view name) {
  return name == "arxiv" || name == "metaso" || name == "world_bank";
}

}  // namespace

bool DataSourceConfig::IsAvailable(std::string_view userID) const {
  if (!Enabled) return false;
  for (const auto& u : UserIDs) {
    if (u == userID) return true;
  }
  if (Ratio >= 100) return true;
  if (Ratio <= 0) return false;
  uint64_t h = fnv1a(kFNVOffset, userID);
  h = fnv1a(h, std::string_view("\0", 1));
  h = fnv1a(h, Name);
  return static_cast<int64_t>(h % 100) < Ratio;
}

bool WebSearchConfig::IsDataSourceAvailable(std::string_view name, std::string_view userID) const {
  for (const auto& d : DataSources) {
    if (d.Name == name) return d.IsAvailable(userID);
  }
  return false;
}

base::Error WebSearchConfig::Validate() const {
  if (!Sources.empty()) {
    int64_t sum = 0;
    for (const auto& s : Sources) sum += s.Ratio;
    if (sum != 100) return base::Errorf("search sources ratio sum must be 100, got %d", sum);
  }
  if (!ImageSearch.Models.empty()) {
    int64_t sum = 0;
    for (const auto& m : ImageSearch.Models) {
      if (base::TrimSpace(m.Model).empty()) return base::New("image search model must not be empty");
      if (m.Ratio < 0 || m.Ratio > 100) {
        return base::Errorf("image search model %s ratio must be 0-100, got %d", m.Model, m.Ratio);
      }
      sum += m.Ratio;
    }
    if (sum != 100) return base::Errorf("image search models ratio sum must be 100, got %d", sum);
  }
  std::set<std::string> seen;
  for (const auto& d : DataSources) {
    if (!seen.insert(d.Name).second) return base::Errorf("duplicate data source name: %s", d.Name);
    if (!knownDataSource(d.Name)) return base::Errorf("unknown data source name: %s", d.Name);
    if (d.Ratio < 0 || d.Ratio > 100) {
      return base::Errorf("data source %s ratio must be 0-100, got %d", d.Name, d.Ratio);
    }
  }
  return {};
}

}  // namespace rer_over::configcenter::configs
