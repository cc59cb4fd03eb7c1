#include "quillo/business/tob/oplog.h"

#include <chrono>
#include <string>

#include "quillo/internal/diagnosticlog/diagnosticlog.h"

namespace quillo::business::tob {

logs::LoggerPtr operationLog(const base::Context& ctx, std::string_view operation, const logs::KVs& fields) {
  logs::KVs kvs;
  for (const auto& [k, v] : internal::diagnosticlog::ContextFields(ctx)) {
    kvs.push_back(k);
    kvs.push_back(v);
  }
  for (const logs::Value& v : {logs::Value("component"), logs::Value("tob"), logs::Value("business_type"),
                               logs::Value("2b"), logs::Value("operation"), logs::Value(std::string(operation))})
    kvs.push_back(v);
  kvs.insert(kvs.end(), fields.begin(), fields.end());
  return logs::WithContext(ctx)->WithFields(kvs);
}

EndOperation beginOperation(const base::Context& ctx, std::string_view operation, const logs::KVs& fields) {
  auto log = operationLog(ctx, operation, fields);
  const auto start = std::chrono::steady_clock::now();
  log->WithFields({"stage", "start"})->Info("ToB operation started");
  return [log, start](const base::Error& err, const logs::KVs& more) {
    logs::KVs kvs = more;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    kvs.push_back("duration_ms");
    kvs.push_back(static_cast<int64_t>(elapsed.count()));
    if (!err) {
      kvs.push_back("stage");
      kvs.push_back("complete");
      log->WithFields(kvs)->Info("ToB operation completed");
      return;
    }
    for (const logs::Value& v : {logs::Value("stage"), logs::Value("failed"), logs::Value("error_kind"),
                                 logs::Value(internal::diagnosticlog::ErrorKind(err)), logs::Value("err"),
                                 logs::Value(internal::diagnosticlog::SafeError(err))})
      kvs.push_back(v);
    log->WithFields(kvs)->Warn("ToB operation failed");
  };
}

}  // namespace quillo::business::tob
