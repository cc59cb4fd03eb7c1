// The title, recommendation and run calls of Client.
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "quillo/core/serverapi/serverapi.h"

namespace quillo::core::serverapi {

namespace {

constexpr std::string_view sessionTitleRoute = "/api/public/v1/sessions/{session_id}/title";

// sessionTitleEndpoint is the title path of a session.
base::Result<std::string> sessionTitleEndpoint(const std::string& sessionID) {
  auto seg = internal::sessionSegment(sessionID);
  if (!seg) return std::unexpected(seg.error());
  return "/api/public/v1/sessions/" + *seg + "/title";
}

// recommendationEnvelope is the answer of the recommendation call, which does not use the common
// envelope. The keys must be present; data null is an empty list.
struct recommendationEnvelope {
  std::optional<int64_t> Code;
  std::optional<std::string> Msg;
  std::string Data;  // raw JSON, "null" kept
  static constexpr std::string_view kRecordName = "recommendationEnvelope";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("msg", s.Msg);
    v("data", s.Data, base::record::Raw);
  }
};

constexpr size_t recommendationQueryLimit = 4000;    // code points
constexpr size_t recommendationAnswerLimit = 32000;  // code points
constexpr size_t recommendationBodyLimit = 262144;   // bytes

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

base::Result<TriggerSessionTitleResponse> Client::TriggerSessionTitle(const base::Context& ctx,
                                                                      const std::string& sessionID,
                                                                      const TriggerSessionTitleRequest& req) {
  auto path = sessionTitleEndpoint(sessionID);
  if (!path) return std::unexpected(path.error());
  auto body = internal::marshalBody(req);
  if (!body) return std::unexpected(body.error());
  return dataRequest<TriggerSessionTitleResponse>(ctx, "POST", *path, sessionTitleRoute, std::move(*body));
}

base::Result<SessionTitle> Client::GetSessionTitle(const base::Context& ctx, const std::string& sessionID) {
  auto path = sessionTitleEndpoint(sessionID);
  if (!path) return std::unexpected(path.error());
  return dataRequest<SessionTitle>(ctx, "GET", *path, sessionTitleRoute, std::nullopt);
}

base::Result<std::vector<std::string>> Client::GenerateRecommendations(const base::Context& ctx,
                                                                       const GenerateRecommendationsRequest& req) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  if (codePoints(req.UserQuery) > recommendationQueryLimit || codePoints(req.Answer) > recommendationAnswerLimit)
    return std::unexpected(base::Errorf("%w: text limits", ErrRecommendationLimits));
  auto body = base::record::Marshal(req);
  if (!body) return std::unexpected(base::Errorf("encode recommendation request: %w", body.error()));
  if (body->size() > recommendationBodyLimit)
    return std::unexpected(base::Errorf("%w: body limit", ErrRecommendationLimits));
  constexpr std::string_view path = "/api/public/v1/agent-runtime/chat/recommendations";
  auto answer = requestWithLimit(ctx, "POST", path, path, std::move(*body), StandardResponseLimit);
  if (!answer) return std::unexpected(answer.error());
  recommendationEnvelope env;
  if (base::record::Unmarshal(*answer, env) || !env.Code || !env.Msg || env.Data.empty())
    return std::unexpected(ErrInvalidResponse);
  if (*env.Code != 0) return std::unexpected(ErrRequestFailed);
  std::vector<std::string> out;
  if (base::record::UnmarshalValue(env.Data, out)) return std::unexpected(ErrInvalidResponse);
  return out;
}

base::Result<CreateRunResponse> Client::CreateRun(const base::Context& ctx, const CreateRunRequest& req) {
  constexpr std::string_view path = "/api/public/v1/credits/runs";
  auto body = internal::marshalBody(req);
  if (!body) return std::unexpected(body.error());
  return dataRequest<CreateRunResponse>(ctx, "POST", path, path, std::move(*body));
}

}  // namespace quillo::core::serverapi
