// config/read and config/write: parameters decoded strictly, the manager's refusals answered with
// their detail codes, its failures by their causes.
#include "quillo/core/methods/config/handlers.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/config_manager.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::methods::config {

namespace errs = internal::errors;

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
// Each refusal says which member and why, in the decoder's own form ("decode Rec.key: ..."), so that
// the answer's detail names the field.
template <class T>
base::Error decodeConfigParams(std::string_view params, T& rec) {
  const std::string record(T::kRecordName);
  if (params.empty()) params = "{}";
  if (params.size() > maxConfigParamsBytes)
    return base::Errorf("%w: decode %s: params exceed %d bytes", core::errInvalidClientConfiguration, record,
                        static_cast<int>(maxConfigParamsBytes));
  std::string_view trimmed = base::TrimSpace(params);
  if (trimmed.empty() || trimmed.front() != '{')
    return base::Errorf("%w: decode %s: params must be a JSON object", core::errInvalidClientConfiguration, record);
  size_t end = 0;
  auto first = base::json::FirstValue(trimmed, &end);
  if (!first) return first.error();
  if (!base::TrimSpace(trimmed.substr(end)).empty())
    return base::Errorf("%w: decode %s: params hold more than one JSON object", core::errInvalidClientConfiguration,
                        record);
  auto members = base::json::Members(*first);
  if (!members) return members.error();
  configParamKeys known;
  T probe{};
  protocol::codec::VisitFields<T>(probe, known);
  for (const auto& m : *members) {
    if (knownConfigParam(known.keys, m.key)) continue;
    std::string names;
    for (auto k : known.keys) names += (names.empty() ? "" : ", ") + std::string(k);
    return base::Errorf("%w: decode %s.%s: unknown member (the params take %s)", core::errInvalidClientConfiguration,
                        record, std::string(m.key), names);
  }
  return protocol::Unmarshal(*first, rec);
}

// failConfig answers a manager's error: the refusals with their detail codes (a refused write with
// its key and the rule it broke); anything else (a disk that refused the write or the read, a file
// that does not decode) is logged and told by its own cause, not as the network.
void failConfig(const base::Context& ctx, const dispatch::Request& req, std::string_view op,
                dispatch::Responder& rsp, const base::Error& err, std::string_view keyPath = "") {
  if (const auto* r = base::As<core::ConfigReadError>(err)) {
    rsp.FailSpec(errs::NewConfigReadErrorSpec(errs::CodeInvalidParams, "InvalidArgument", r->Code));
    return;
  }
  if (const auto* w = base::As<core::ConfigWriteError>(err)) {
    if (w->Code == errs::ConfigValidationError || w->Code == errs::ConfigSchemaUnknownKey) {
      rsp.FailSpec(
          errs::NewConfigWriteErrorSpec(errs::CodeInvalidParams, "InvalidArgument", w->Code, keyPath, err));
      return;
    }
    if (w->Code == errs::ConfigVersionConflict) {
      rsp.FailSpec(errs::NewConfigWriteErrorSpec(errs::CodeInvalidRequest, "ResourceConflict", w->Code));
      return;
    }
  } else if (base::Is(err, core::errInvalidClientConfiguration)) {
    rsp.FailInvalidParams(err);
    return;
  } else if (base::Is(err, core::errConfigVersionConflict)) {
    rsp.FailSpec(errs::RPCErrorSpec{errs::CodeInvalidRequest, "ResourceConflict", std::nullopt});
    return;
  }
  dispatch::logRequestFailure(ctx, "config", op, op == "config.write" ? "write_value" : "read_value", req.ID, "",
                              err);
  rsp.FailSpec(errs::MethodFailureSpec(err));
}

// configStages: only a manager of the client's own file serves these calls; the params are
// decoded strictly and a refusal is answered -32602 without a log line.
template <class Params>
dispatch::Stages<Params> configStages(std::shared_ptr<core::ConfigManager> mgr) {
  return {.Screen = [mgr = std::move(mgr)](const base::Context&, const dispatch::Request&,
                                           dispatch::Responder& rsp) {
            if (mgr) return true;
            rsp.FailCode(errs::CodeMethodNotFound);
            return false;
          },
          .Decode = [](std::string_view params, Params& rec) { return decodeConfigParams(params, rec); },
          .Rejected = [](const base::Context&, const dispatch::Request&, const Params&, const base::Error&) {}};
}

}  // namespace

base::Error Register(dispatch::Table& table, Services svc) {
  using dispatch::Access;
  using dispatch::Scope;
  auto mgr = std::move(svc.Manager);
  // The client's own file is served before a login too; without it the methods are refused
  // like every method that needs one.
  const Access access = mgr ? Access::Anonymous : Access::LoggedIn;
  if (auto err = table.Serve<protocol::ConfigReadRequest>(
          protocol::MethodConfigRead, Scope::Config, access, configStages<protocol::ConfigReadRequest>(mgr),
          [mgr](const base::Context& ctx, const dispatch::Request& req, protocol::ConfigReadRequest params,
                dispatch::Lease, dispatch::Responder rsp) {
            auto got = mgr->ReadValue(ctx, params.KeyPath);
            if (!got) {
              failConfig(ctx, req, "config.read", rsp, got.error());
              return;
            }
            dispatch::sendWithRunMetadata(ctx, rsp,
                                          protocol::ConfigReadResult{.Value = got->Value, .Version = got->Version});
          })) {
    return err;
  }
  return table.Serve<protocol::ConfigWriteRequest>(
      protocol::MethodConfigWrite, Scope::Config, access, configStages<protocol::ConfigWriteRequest>(mgr),
      [mgr](const base::Context& ctx, const dispatch::Request& req, protocol::ConfigWriteRequest params,
            dispatch::Lease, dispatch::Responder rsp) {
        auto version =
            mgr->WriteValue(ctx, params.KeyPath, params.Value, params.ExpectedVersion, params.MergeStrategy);
        if (!version) {
          // The key and the rule a refused value broke go to the log too (failConfig logs the rest).
          const auto* refused = base::As<core::ConfigWriteError>(version.error());
          if (refused && (refused->Code == errs::ConfigValidationError || refused->Code == errs::ConfigSchemaUnknownKey))
            dispatch::logRequestFailure(ctx, "config", "config.write", "write_value", req.ID, "",
                                        base::Errorf("key %s: %w", params.KeyPath, version.error()));
          failConfig(ctx, req, "config.write", rsp, version.error(), params.KeyPath);
          return;
        }
        dispatch::sendWithRunMetadata(ctx, rsp, protocol::ConfigWriteResult{.Status = "ok", .Version = *version});
      });
}

}  // namespace quillo::core::methods::config
