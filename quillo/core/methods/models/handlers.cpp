#include "quillo/core/methods/models/handlers.h"

#include "base/fmt.h"
#include "quillo/core/custom_model_codec.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/core/models/models.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::methods::models {

namespace {

namespace catalog = core::models;
namespace errs = internal::errors;
using dispatch::Access;
using dispatch::Request;
using dispatch::Scope;

struct modelListResult {
  std::vector<catalog::ModelDescriptor> Models;
  static constexpr std::string_view kRecordName = "ModelListResult";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("models", s.Models);
  }
};

struct modelResult {
  catalog::ModelDescriptor Model;
  static constexpr std::string_view kRecordName = "ModelResult";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
  }
};

struct modelRefParams {
  catalog::ModelRef Model;
  static constexpr std::string_view kRecordName = "ModelRefParams";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
  }
};

struct modelConfigParams {
  catalog::CustomModelConfig Model;
  static constexpr std::string_view kRecordName = "ModelConfigParams";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
  }
};

struct modelUpdateParams {
  catalog::ModelRef Model;
  catalog::ModelUpdate Update;
  static constexpr std::string_view kRecordName = "ModelUpdateParams";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("update", s.Update);
  }
};

struct modelDeletedResult {
  bool Deleted = true;
  static constexpr std::string_view kRecordName = "ModelDeleteResult";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("deleted", s.Deleted);
  }
};

struct modelTestResult {
  bool OK = true;
  std::string Name;
  bool SupportMultimodal = false;
  static constexpr std::string_view kRecordName = "ModelTestResult";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ok", s.OK);
    v("name", s.Name);
    v("support_multimodal", s.SupportMultimodal);
  }
};

// refusedField is the member of the params that a catalog's refusal names ("endpoint must be an
// absolute http(s) URL" names model.endpoint); empty when it names none.
std::string refusedField(std::string_view record, const base::Error& err) {
  const std::string text = err.Text();
  // Longer names first: "reasoning_content_mode" holds no shorter name, but is checked before them.
  static constexpr std::string_view kMembers[] = {"reasoning_content_mode", "reasoning_effort", "api_format",
                                                  "endpoint", "provider", "model_name"};
  for (auto m : kMembers) {
    if (text.find(m) != std::string::npos) return base::Sprintf("%s.%s", std::string(record), std::string(m));
  }
  if (text.find("update field") != std::string::npos) return "update";
  return "";
}

// failed logs a failed model operation and gives the error the request is answered with: the
// catalog's refusals by name, a model setting it refuses as invalid parameters (naming the field
// and the reason), anything else (the configuration file that keeps the models could not be read
// or written) by its own cause.
base::Error failed(const base::Context& ctx, const Request& req, std::string_view op, std::string_view stage,
                   const base::Error& err, std::string_view record = "model") {
  dispatch::logRequestFailure(ctx, "model", op, stage, req.ID, "", err);
  if (base::Is(err, catalog::errModelNotFound)) {
    return dispatch::Refuse(errs::NewBusinessErrorSpec(errs::CodeInvalidRequest, "NotFount"));
  }
  if (base::Is(err, catalog::errModelAlreadyExists)) {
    return dispatch::Refuse(errs::NewBusinessErrorSpec(errs::CodeInvalidRequest, "ResourceConflict"));
  }
  if (base::Is(err, catalog::errBuiltInModelsReadOnly)) {
    return dispatch::Refuse(errs::NewBusinessErrorSpec(errs::CodeInvalidRequest, "PermissionDenied"));
  }
  if (base::Is(err, core::errInvalidModelSetting))
    return dispatch::Refuse(errs::NewInvalidParamsErrorSpec(err, refusedField(record, err)));
  return dispatch::Refuse(errs::MethodFailureSpec(err));
}

// internal logs a failed read of the catalog and answers it by its cause.
base::Error internal(const base::Context& ctx, const Request& req, std::string_view stage, const base::Error& err) {
  dispatch::logRequestFailure(ctx, "model", "model.list", stage, req.ID, "", err);
  return dispatch::Refuse(errs::MethodFailureSpec(err));
}

}  // namespace

base::Error Register(dispatch::Table& t, Services svc) {
  if (!svc.Catalog || !svc.ServerCatalog) return base::New("model methods: missing services");
  std::vector<base::Error> errs;
  // model/list takes no params and reads none.
  errs.push_back(t.Handle(
      protocol::MethodModelList, Scope::Unscoped, Access::LoggedIn,
      [svc](const base::Context& ctx, const Request& req, dispatch::Responder rsp) {
        auto list = [&]() -> base::Result<modelListResult> {
          auto models = svc.Catalog();
          if (auto server = svc.ServerCatalog()) {
            auto listed = server->List(ctx);
            if (listed) {
              auto custom = models->CustomModels();
              if (!custom) return std::unexpected(internal(ctx, req, "read_local_models", custom.error()));
              return modelListResult{catalog::mergeModelDescriptors(*listed, *custom)};
            }
            dispatch::logRequestFailure(ctx, "model", "model.list", "fetch_server_models", req.ID, "",
                                        listed.error());
          }
          auto local = models->List();
          if (!local) return std::unexpected(internal(ctx, req, "read_local_models", local.error()));
          return modelListResult{std::move(*local)};
        }();
        if (!list) {
          rsp.Fail(list.error());
          return;
        }
        dispatch::sendWithRunMetadata(ctx, rsp, *list);
      }));
  errs.push_back(t.Route<modelRefParams, modelResult>(
      protocol::MethodModelRead, Scope::Unscoped, Access::LoggedIn,
      [svc](const base::Context& ctx, const Request& req, const modelRefParams& p) -> base::Result<modelResult> {
        auto got = svc.Catalog()->Read(p.Model);
        if (!got) return std::unexpected(failed(ctx, req, "model.read", "read_model", got.error()));
        return modelResult{std::move(*got)};
      }));
  errs.push_back(t.Route<modelConfigParams, modelResult>(
      protocol::MethodModelCreate, Scope::Unscoped, Access::LoggedIn,
      [svc](const base::Context& ctx, const Request& req, const modelConfigParams& p) -> base::Result<modelResult> {
        auto created = svc.Catalog()->Create(p.Model);
        if (!created) return std::unexpected(failed(ctx, req, "model.create", "create_model", created.error()));
        return modelResult{std::move(*created)};
      }));
  errs.push_back(t.Route<modelUpdateParams, modelResult>(
      protocol::MethodModelUpdate, Scope::Unscoped, Access::LoggedIn,
      [svc](const base::Context& ctx, const Request& req, const modelUpdateParams& p) -> base::Result<modelResult> {
        auto updated = svc.Catalog()->Update(p.Model, p.Update);
        if (!updated) {
          // An update's own values are refused under update, the model it names under model.
          std::string_view record = refusedField("model", updated.error()) == "model.provider" ||
                                            refusedField("model", updated.error()) == "model.model_name"
                                        ? "model"
                                        : "update";
          return std::unexpected(failed(ctx, req, "model.update", "update_model", updated.error(), record));
        }
        return modelResult{std::move(*updated)};
      }));
  errs.push_back(t.Route<modelRefParams, modelDeletedResult>(
      protocol::MethodModelDelete, Scope::Unscoped, Access::LoggedIn,
      [svc](const base::Context& ctx, const Request& req,
            const modelRefParams& p) -> base::Result<modelDeletedResult> {
        if (auto err = svc.Catalog()->Delete(p.Model)) {
          return std::unexpected(failed(ctx, req, "model.delete", "delete_model", err));
        }
        return modelDeletedResult{};
      }));
  errs.push_back(t.Route<modelConfigParams, modelTestResult>(
      protocol::MethodModelTest, Scope::Unscoped, Access::LoggedIn,
      [svc](const base::Context& ctx, const Request& req,
            const modelConfigParams& p) -> base::Result<modelTestResult> {
        auto seesImages = svc.Catalog()->Test(ctx, p.Model);
        if (!seesImages) {
          dispatch::logRequestFailure(ctx, "model", "model.test", "test_model", req.ID, "", seesImages.error());
          if (base::Is(seesImages.error(), catalog::errInvalidCustomModel)) {
            return std::unexpected(dispatch::Refuse(errs::NewInvalidParamsErrorSpec(
                seesImages.error(), refusedField("model", seesImages.error()), "ExternalModelError")));
          }
          return std::unexpected(seesImages.error());
        }
        return modelTestResult{true, p.Model.ModelName, *seesImages};
      }));
  return base::Join(std::move(errs));
}

}  // namespace quillo::core::methods::models
