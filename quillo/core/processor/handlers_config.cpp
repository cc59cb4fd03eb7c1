// config/read and config/write: one value of the configuration file at a time, through the local
// configuration manager.
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/config_manager.h"
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

namespace {


// The most bytes of parameters a configuration call may carry.
constexpr size_t maxConfigParamsBytes = 65536;

struct configParamKeys {
  std::vector<std::string_view> keys;
  template <class F>
  void operator()(std::string_view key, F&, unsigned = 0) {
    keys.push_back(key);
  }
};

bool knownConfigParam(const std::vector<std::string_view>& keys, std::string_view key) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  const std::string lower = base::ToLower(key);
  for (auto k : keys) {
    if (base::ToLower(k) == lower) return true;
  }
  return false;
}

// decodeConfigParams decodes exactly one object of the request's own members: parameters that are
// no object, carry a member the record lacks, hold more after the object or are too large are
// refused without reaching the manager.
template <class T>
base::Error decodeConfigParams(std::string_view params, T& rec) {
  if (params.empty()) params = "{}";
  if (params.size() > maxConfigParamsBytes) return errInvalidClientConfiguration;
  std::string_view trimmed = base::TrimSpace(params);
  if (trimmed.empty() || trimmed.front() != '{') return errInvalidClientConfiguration;
  size_t end = 0;
  auto first = base::json::FirstValue(trimmed, &end);
  if (!first) return first.error();
  if (!base::TrimSpace(trimmed.substr(end)).empty()) return errInvalidClientConfiguration;
  auto members = base::json::Members(*first);
  if (!members) return members.error();
  configParamKeys known;
  T probe{};
  protocol::codec::VisitFields<T>(probe, known);
  for (const auto& m : *members) {
    if (!knownConfigParam(known.keys, m.key)) return errInvalidClientConfiguration;
  }
  return protocol::Unmarshal(*first, rec);
}

// failConfig answers a manager's error: the refusals with their detail codes, the rest as internal.
void failConfig(dispatch::Responder& rsp, const base::Error& err) {
  if (const auto* r = base::As<ConfigReadError>(err)) {
    rsp.FailSpec(internal::errors::NewConfigReadErrorSpec(internal::errors::CodeInvalidParams, "InvalidArgument", r->Code));
    return;
  }
  if (const auto* w = base::As<ConfigWriteError>(err)) {
    if (w->Code == internal::errors::ConfigValidationError || w->Code == internal::errors::ConfigSchemaUnknownKey) {
      rsp.FailSpec(internal::errors::NewConfigWriteErrorSpec(internal::errors::CodeInvalidParams, "InvalidArgument", w->Code));
    } else if (w->Code == internal::errors::ConfigVersionConflict) {
      rsp.FailSpec(internal::errors::NewConfigWriteErrorSpec(internal::errors::CodeInvalidRequest, "ResourceConflict", w->Code));
    } else {
      rsp.FailCode(internal::errors::CodeInternalError);
    }
    return;
  }
  if (base::Is(err, errInvalidClientConfiguration)) {
    rsp.FailCode(internal::errors::CodeInvalidParams);
    return;
  }
  if (base::Is(err, errConfigVersionConflict)) {
    rsp.FailSpec(internal::errors::RPCErrorSpec{internal::errors::CodeInvalidRequest, "ResourceConflict", std::nullopt});
    return;
  }
  rsp.FailCode(internal::errors::CodeInternalError);
}

}  // namespace

void MessageProcessor::handleClientConfig(const base::Context& ctx, const dispatch::Request& request,
                                          dispatch::Responder rsp) {
  std::shared_ptr<core::ConfigManager> mgr = configManagerLocal_ ? configManager_ : nullptr;
  // Only a manager of the client's own file serves these calls.
  if (!mgr) {
    rsp.FailCode(internal::errors::CodeMethodNotFound);
    return;
  }
  if (request.Method == protocol::MethodConfigRead) {
    protocol::ConfigReadRequest params;
    if (decodeConfigParams(request.Params, params)) {
      rsp.FailCode(internal::errors::CodeInvalidParams);
      return;
    }
    auto got = mgr->ReadValue(ctx, params.KeyPath);
    if (!got) {
      failConfig(rsp, got.error());
      return;
    }
    dispatch::sendWithRunMetadata(ctx, rsp, protocol::ConfigReadResult{.Value = got->Value, .Version = got->Version});
    return;
  }
  protocol::ConfigWriteRequest params;
  if (decodeConfigParams(request.Params, params)) {
    rsp.FailCode(internal::errors::CodeInvalidParams);
    return;
  }
  auto version = mgr->WriteValue(ctx, params.KeyPath, params.Value, params.ExpectedVersion, params.MergeStrategy);
  if (!version) {
    failConfig(rsp, version.error());
    return;
  }
  dispatch::sendWithRunMetadata(ctx, rsp, protocol::ConfigWriteResult{.Status = "ok", .Version = *version});
}

}  // namespace quillo::core::processor
