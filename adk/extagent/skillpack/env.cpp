#include "adk/extagent/skillpack/env.h"

#include "base/strings.h"

namespace adk::extagent::skillpack {

namespace {

constexpr std::string_view undefaultedKey = "PPTX_TRANSCODER_BASE_URL";

}  // namespace

const std::vector<std::string_view>& EnvKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    EnvConfig cfg;
    auto name = [&](std::string_view key, std::string&) { out.push_back(key); };
    EnvConfig::Fields(cfg, name);
    return out;
  }();
  return keys;
}

StringMap EnvConfig::Values() const {
  internal::resolvedEnv r = internal::resolveDefaults(*this);
  StringMap out;
  auto put = [&](std::string_view key, std::string& value) { out[std::string(key)] = value; };
  Fields(r.Config, put);
  return out;
}

EnvConfig EnvConfig::With(std::initializer_list<std::function<void(EnvConfig&)>> opts) const {
  EnvConfig out = *this;
  for (const auto& opt : opts) {
    if (opt) opt(out);
  }
  return out;
}

namespace internal {

resolvedEnv resolveDefaults(const EnvConfig& cfg) {
  resolvedEnv r{.Config = cfg, .Blank = {}};
  auto fill = [&](std::string_view key, std::string& value) {
    if (key == undefaultedKey || !base::TrimSpace(value).empty()) return;
    value = std::string(EnvDefault);
    r.Blank.emplace_back(key);
  };
  EnvConfig::Fields(r.Config, fill);
  return r;
}

}  // namespace internal
}  // namespace adk::extagent::skillpack
