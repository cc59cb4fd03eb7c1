// Model requests and client operation results.
#include "base/fmt.h"
#include "quillo/core/config_manager.h"
#include "quillo/core/models/models.h"
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

namespace models = core::models;
namespace errs = internal::errors;

namespace {

struct clientOperationReceived {
  bool Received = true;
  static constexpr std::string_view kRecordName = "ClientOperationResultResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("received", s.Received);
  }
};

struct modelListResult {
  std::vector<models::ModelDescriptor> Models;
  static constexpr std::string_view kRecordName = "ModelListResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("models", s.Models);
  }
};

struct modelResult {
  models::ModelDescriptor Model;
  static constexpr std::string_view kRecordName = "ModelResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
  }
};

struct modelRefParams {
  models::ModelRef Model;
  static constexpr std::string_view kRecordName = "ModelRefParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
  }
};

struct modelConfigParams {
  models::CustomModelConfig Model;
  static constexpr std::string_view kRecordName = "ModelConfigParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
  }
};

struct modelUpdateParams {
  models::ModelRef Model;
  models::ModelUpdate Update;
  static constexpr std::string_view kRecordName = "ModelUpdateParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("update", s.Update);
  }
};

struct modelDeletedResult {
  bool Deleted = true;
  static constexpr std::string_view kRecordName = "ModelDeleteResult";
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
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ok", s.OK);
    v("name", s.Name);
    v("support_multimodal", s.SupportMultimodal);
  }
};

void logModelFailure(const base::Context& ctx, std::string_view operation, std::string_view stage,
                     std::string_view id, const base::Error& err) {
  logRequestFailure(ctx, "model", operation, stage, id, "", err);
}

}  // namespace

// ---- catalogs

void MessageProcessor::SetModelCatalog(std::shared_ptr<models::ModelCatalog> catalog) {
  std::lock_guard g(modelsMu_);
  modelCatalog_ = std::move(catalog);
}

std::shared_ptr<models::ModelCatalog> MessageProcessor::GetModelCatalog() {
  std::lock_guard g(modelsMu_);
  if (modelCatalog_) return modelCatalog_;
  // Until the shared catalog is handed over, a plain one serves: over the local configuration
  // file when there is one, else over the defaults (kept in memory only).
  std::shared_ptr<core::ConfigManager> mgr;
  {
    std::shared_lock cg(clientConfigMu_);
    if (configManagerLocal_) mgr = configManager_;
  }
  if (mgr && !mgr->Path().empty()) {
    core::Config cfg = mgr->Snapshot();
    modelCatalog_ = models::NewModelCatalog(&cfg, nullptr, models::NewConfigFileStore(mgr->Path()), "quillo_perch");
  } else {
    modelCatalog_ = models::NewModelCatalog(nullptr, nullptr, nullptr, "quillo_perch");
  }
  return modelCatalog_;
}

std::shared_ptr<models::ServerModelCatalog> MessageProcessor::GetServerModelCatalog() {
  std::lock_guard g(modelsMu_);
  auto client = serverAPI_;
  if (!client) {
    serverModels_.reset();
    serverModelsClient_.reset();
    return nullptr;
  }
  // A new backend client starts a new list.
  if (!serverModels_ || serverModelsClient_.lock() != client) {
    serverModels_ = std::make_shared<models::ServerModelCatalog>(client);
    serverModelsClient_ = client;
  }
  return serverModels_;
}

void MessageProcessor::sendModelError(dispatch::Responder& rsp, const base::Error& err) {
  if (base::Is(err, models::errModelNotFound)) {
    rsp.FailBusiness(errs::CodeInvalidRequest, "NotFount");
  } else if (base::Is(err, models::errModelAlreadyExists)) {
    rsp.FailBusiness(errs::CodeInvalidRequest, "ResourceConflict");
  } else if (base::Is(err, models::errBuiltInModelsReadOnly)) {
    rsp.FailBusiness(errs::CodeInvalidRequest, "PermissionDenied");
  } else {
    rsp.FailCode(errs::CodeInvalidParams);
  }
}

// ---- handlers

void MessageProcessor::handleModelList(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  constexpr std::string_view op = "model.list";
  auto catalog = GetModelCatalog();
  if (auto server = GetServerModelCatalog()) {
    auto listed = server->List(ctx);
    if (!listed) {
      logModelFailure(ctx, op, "fetch_server_models", request.ID, listed.error());
    } else {
      auto custom = catalog->CustomModels();
      if (!custom) {
        logModelFailure(ctx, op, "read_local_models", request.ID, custom.error());
        rsp.FailCode(errs::CodeInternalError);
        return;
      }
      sendWithRunMetadata(ctx, rsp, modelListResult{models::mergeModelDescriptors(*listed, *custom)});
      return;
    }
  }
  auto local = catalog->List();
  if (!local) {
    logModelFailure(ctx, op, "read_local_models", request.ID, local.error());
    rsp.FailCode(errs::CodeInternalError);
    return;
  }
  sendWithRunMetadata(ctx, rsp, modelListResult{std::move(*local)});
}

void MessageProcessor::handleModelRead(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  modelRefParams req;
  if (protocol::UnmarshalValue(request.Params, req)) {
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  auto got = GetModelCatalog()->Read(req.Model);
  if (!got) {
    logModelFailure(ctx, "model.read", "read_model", request.ID, got.error());
    sendModelError(rsp, got.error());
    return;
  }
  sendWithRunMetadata(ctx, rsp, modelResult{std::move(*got)});
}

void MessageProcessor::handleModelCreate(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  modelConfigParams req;
  if (protocol::UnmarshalValue(request.Params, req)) {
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  auto created = GetModelCatalog()->Create(req.Model);
  if (!created) {
    logModelFailure(ctx, "model.create", "create_model", request.ID, created.error());
    sendModelError(rsp, created.error());
    return;
  }
  sendWithRunMetadata(ctx, rsp, modelResult{std::move(*created)});
}

void MessageProcessor::handleModelUpdate(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  modelUpdateParams req;
  if (protocol::UnmarshalValue(request.Params, req)) {
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  auto updated = GetModelCatalog()->Update(req.Model, req.Update);
  if (!updated) {
    logModelFailure(ctx, "model.update", "update_model", request.ID, updated.error());
    sendModelError(rsp, updated.error());
    return;
  }
  sendWithRunMetadata(ctx, rsp, modelResult{std::move(*updated)});
}

void MessageProcessor::handleModelDelete(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  modelRefParams req;
  if (protocol::UnmarshalValue(request.Params, req)) {
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  if (auto err = GetModelCatalog()->Delete(req.Model)) {
    logModelFailure(ctx, "model.delete", "delete_model", request.ID, err);
    sendModelError(rsp, err);
    return;
  }
  sendWithRunMetadata(ctx, rsp, modelDeletedResult{});
}

void MessageProcessor::handleModelTest(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  modelConfigParams req;
  if (protocol::UnmarshalValue(request.Params, req)) {
    rsp.FailCode(errs::CodeInvalidParams);
    return;
  }
  auto seesImages = GetModelCatalog()->Test(ctx, req.Model);
  if (!seesImages) {
    logModelFailure(ctx, "model.test", "test_model", request.ID, seesImages.error());
    if (base::Is(seesImages.error(), models::errInvalidCustomModel)) {
      rsp.FailBusiness(errs::CodeInvalidParams, "ExternalModelError");
    } else {
      rsp.Fail(seesImages.error());
    }
    return;
  }
  sendWithRunMetadata(ctx, rsp, modelTestResult{true, req.Model.ModelName, *seesImages});
}

void MessageProcessor::handleClientOperationResult(const base::Context&, const dispatch::Request& request,
    dispatch::Responder rsp) {
  auto admission = admitPersistenceOperation(rsp);
  if (!admission.Admitted) return;
  // Only the connection the server request went to may answer it; an answer from any other
  // connection, or for no pending request, is acknowledged and changes nothing.
  protocol::JSONRPCMessage answer;
  answer.JSONRPC = "2.0";
  answer.ID = request.ID;
  answer.Method = request.Method;
  answer.Params = request.Params;
  answer.OriginConnectionID = request.ConnectionID;
  (void)CompleteServerRequestFromConnection(request.ConnectionID, answer);
  rsp.Send(clientOperationReceived{});
  admission.Release();
}

}  // namespace quillo::core::processor
