// Requests to the client of the local operator: a command's approval, the timed prompts and the
// connector list. What the client answers is passed on as it came.
#include "base/fmt.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator_internal.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/protocol/server_requests.h"

namespace quillo::core::agent {

namespace {

// recordJSON is a record's JSON form as a document.
template <class T>
Json recordJSON(const T& rec) {
  return base::json::Parse(base::record::Marshal(rec).value_or("{}")).value_or(Json::object());
}

struct shBashAuth {
  std::string Type, Brief, Command;
  std::vector<std::string> Paths;
  static constexpr std::string_view kRecordName = "shBashAuth";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("brief", s.Brief);
    v("command", s.Command);
    v("paths", s.Paths);
  }
};

// shTimerAnswer is the client's answer to a timer task request: err must be a text.
struct shTimerAnswer {
  std::optional<std::string> Err;
  static constexpr std::string_view kRecordName = "shTimerAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
  }
};

// opConnectorAnswer is the client's answer to a connector management request.
struct opConnectorAnswer {
  std::optional<bool> IsError;
  std::optional<std::string> Content;
  static constexpr std::string_view kRecordName = "opConnectorAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("isError", s.IsError);
    v("content", s.Content);
  }
};

// boundedContext limits ctx to d when d is positive.
std::pair<base::Context, base::CancelFunc> boundedContext(const base::Context& ctx, base::Duration d) {
  if (d > base::Duration::zero()) return base::WithTimeout(ctx, d);
  return {ctx, [] {}};
}

// bashAuthPermissionType maps an approval's type, ignoring case ("Write" asks to write too).
std::string bashAuthPermissionType(const std::string& t) {
  if (base::EqualFold(t, "write") || base::EqualFold(t, "permission_write")) return "permission_write";
  if (base::EqualFold(t, "delete") || base::EqualFold(t, "permission_delete")) return "permission_delete";
  return "permission_execute";
}

}  // namespace

template <>
void LocalOperator::serve(op<adk::extagent::common::BashAuthOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const Json doc = payload.ToJSON();
  protocol::BashAuthRequest req;
  std::vector<base::Error> mismatches;
  const shBashAuth auth = internal::DocRecord<shBashAuth>(doc, &mismatches);
  // Every member must have its kind, a paths entry that is no text included.
  const bool ok = (doc.is_null() || doc.is_object()) && mismatches.empty();
  const std::string& type = auth.Type;
  req.Brief = auth.Brief;
  req.Command = auth.Command;
  req.Paths = auth.Paths;
  if (!ok) {
    return f.resolveMap(
        Json{{"err", base::Sprintf("bash_auth payload unmarshal failed: %s", internal::TypeOf(payload))},
             {"granted", false}});
  }
  req.Type = bashAuthPermissionType(type);
  auto r = bashAuth(ctx, req);
  f.resolveMap(Json{{"err", std::move(r.Err)}, {"granted", r.Granted}});
}

template <>
base::Result<adk::extagent::common::BashAuthResult> LocalOperator::typed<adk::extagent::common::BashAuthOp>(
    const base::Context& ctx, const adk::extagent::common::PermissionRequestData& p) {
  return runTask<adk::extagent::common::BashAuthResult>(ctx, adk::extagent::common::BashAuthOp::Kind,
                                                        [this, p](const base::Context& ctx, base::Error&) {
                                                          protocol::BashAuthRequest req;
                                                          req.Type = bashAuthPermissionType(p.Type);
                                                          req.Brief = p.Brief;
                                                          req.Command = p.Command;
                                                          req.Paths = p.Paths;
                                                          return bashAuth(ctx, req);
                                                        });
}

adk::extagent::common::BashAuthResult LocalOperator::bashAuth(const base::Context& ctx,
                                                              const protocol::BashAuthRequest& req) {
  const BashAuthProvider& provider = bashAuthProvider_;
  const base::Duration limit = bashAuthTimeout_;
  const std::string& sid = sessionID_;
  if (!provider) {
    printf(base::Sprintf("[bash_auth] Desktop 审批处理器未配置，拒绝命令: %q", quillo::internal::diagnosticlog::SafeText(req.Command)));
    return {};
  }
  auto [callCtx, cancel] = boundedContext(ctx, limit);
  auto granted = provider(callCtx, sid, req);
  cancel();
  if (!granted) {
    printf(base::Sprintf("[bash_auth] Desktop 审批失败，默认拒绝: %s", quillo::internal::diagnosticlog::SafeText(granted.error().Text())));
    return {};
  }
  adk::extagent::common::BashAuthResult out;
  out.Granted = *granted;
  return out;
}

Json LocalOperator::timerTask(const base::Context& ctx, const Json& payload) {
  auto req = protocol::NewTimerTaskRequest(payload);
  if (!req) return Json{{"err", req.error().Text()}};
  const TimerTaskProvider& provider = timerTaskProvider_;
  const base::Duration limit = timerTaskTimeout_;
  const std::string& sid = sessionID_;
  if (!provider) return Json{{"err", "Desktop 定时任务处理器未配置"}};
  auto [callCtx, cancel] = boundedContext(ctx, limit);
  auto resp = provider(callCtx, sid, *req);
  cancel();
  if (!resp) {
    printf(base::Sprintf("[timer_task] Desktop 请求失败: %s", quillo::internal::diagnosticlog::SafeText(resp.error().Text())));
    if (base::Is(resp.error(), base::DeadlineExceeded) || base::Is(resp.error(), base::Canceled)) {
      return Json{{"err", "定时任务请求超时或被取消，结果未知；请先使用 action=list 确认后再重试"},
                  {"status", "outcome_unknown"}};
    }
    return Json{{"err", resp.error().Text()}};
  }
  Json& body = *resp->Payload;
  if (body.is_null()) return Json{{"err", "Desktop 定时任务响应为空"}};
  std::vector<base::Error> mismatches;
  if (!internal::DocRecord<shTimerAnswer>(body, &mismatches).Err || !mismatches.empty())
    return Json{{"err", "Desktop 定时任务响应缺少 err 字段"}};
  return std::move(body);
}

template <>
void LocalOperator::serve(op<adk::extagent::common::TimerTaskOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const Json* m = payload.Doc();
  if (!m || !m->is_object()) {
    return f.resolveMap(Json{{"err", base::Sprintf("timer_task payload must be map[string]any, got %s",
                                                   internal::TypeOf(payload))}});
  }
  f.resolveMap(timerTask(ctx, *m));
}

template <>
base::Result<adk::extagent::common::TimerTaskResult> LocalOperator::typed<adk::extagent::common::TimerTaskOp>(
    const base::Context& ctx, const adk::extagent::common::TimerTaskParams& p) {
  return runTask<adk::extagent::common::TimerTaskResult>(
      ctx, adk::extagent::common::TimerTaskOp::Kind, [this, p](const base::Context& ctx, base::Error&) {
        return internal::Relayed(timerTask(ctx, recordJSON(p)));
      });
}


// ---- the client's connector list

Json LocalOperator::connectorManage(const base::Context& ctx, const Json& payload) {
  auto req = protocol::NewConnectorManageRequest(payload);
  if (!req) return Json{{"err", req.error().Text()}};
  const ConnectorManageProvider& provider = connectorManageProvider_;
  const std::string& sid = sessionID_;
  if (!provider) return Json{{"err", "Desktop 连接器管理处理器未配置"}};
  auto resp = provider(ctx, sid, *req);
  if (!resp) return Json{{"err", resp.error().Text()}};
  const Json& body = *resp->Payload;
  if (body.is_null()) return Json{{"err", "Desktop 连接器管理响应为空"}};
  std::vector<base::Error> mismatches;
  const opConnectorAnswer answer = internal::DocRecord<opConnectorAnswer>(body, &mismatches);
  if (!answer.IsError || internal::MismatchedAt(mismatches, "isError"))
    return Json{{"err", "Desktop 连接器管理响应 isError 字段格式错误"}};
  if (!answer.Content || internal::MismatchedAt(mismatches, "content"))
    return Json{{"err", "Desktop 连接器管理响应 content 字段格式错误"}};
  return Json{{"isError", *answer.IsError}, {"content", *answer.Content}};
}

template <>
void LocalOperator::serve(op<adk::extagent::common::ConnectorManageOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const Json* m = payload.Doc();
  if (!m || !m->is_object()) {
    return f.resolveMap(Json{{"err", base::Sprintf("connector_manage payload must be map[string]any, got %s",
                                                   internal::TypeOf(payload))}});
  }
  f.resolveMap(connectorManage(ctx, *m));
}

template <>
base::Result<adk::extagent::common::ConnectorManageResult>
LocalOperator::typed<adk::extagent::common::ConnectorManageOp>(
    const base::Context& ctx, const adk::extagent::common::ConnectorManageParams& p) {
  return runTask<adk::extagent::common::ConnectorManageResult>(
      ctx, adk::extagent::common::ConnectorManageOp::Kind, [this, p](const base::Context& ctx, base::Error&) {
        return internal::Relayed(connectorManage(ctx, recordJSON(p)));
      });
}

}  // namespace quillo::core::agent
