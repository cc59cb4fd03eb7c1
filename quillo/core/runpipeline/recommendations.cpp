// Follow-up recommendations: after a run completed with an answer, the backend's follow-up
// questions are stored and sent as a small "t_recommend" turn of the run.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/account_registry.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runpipeline {

namespace {

using json = nlohmann::json;
namespace dlog = rer_over::pkg::diagnosticlog;
namespace logs = rer_over::pkg::logs;

struct recommendationInput {
  std::string text;
  std::string outputMode;
  bool disabled = false;
  bool skip = false;
};

std::optional<recommendationInput> recommendationInputOf(const TurnPtr& turn) {
  if (!turn || turn->JSON.empty()) return std::nullopt;
  const auto& in = turn->Input;
  recommendationInput out;
  out.text = in.Text;
  if (out.text.empty() && in.Legacy) out.text = in.Legacy->Text;
  out.outputMode = in.OutputMode;
  out.disabled = in.DisableQARecommend;
  out.skip = in.Compact;
  return out;
}

class serverAPIRecommendations : public RecommendationClient {
 public:
  explicit serverAPIRecommendations(std::shared_ptr<serverapi::Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<std::string>> GenerateRecommendations(
      const base::Context& ctx, const GenerateRecommendationsRequest& req) override {
    auto got = c_->GenerateRecommendations(ctx, serverapi::GenerateRecommendationsRequest{
                                                    .SessionID = req.SessionID,
                                                    .RunID = req.RunID,
                                                    .UserQuery = req.UserQuery,
                                                    .Answer = req.Answer,
                                                    .OutputMode = req.OutputMode,
                                                    .Language = req.Language});
    if (!got) return std::unexpected(got.error());
    // Blank questions are nothing to show.
    std::vector<std::string> questions;
    for (auto& q : *got) {
      if (!base::TrimSpace(q).empty()) questions.push_back(std::move(q));
    }
    return questions;
  }

 private:
  std::shared_ptr<serverapi::Client> c_;
};

// sanitizeRecommendationText redacts secrets, keeps the first limit code points and trims.
std::string sanitizeRecommendationText(std::string_view s, size_t limit) {
  std::string red = dlog::RedactSecrets(s);
  size_t count = 0, i = 0;
  for (; i < red.size(); ++i) {
    if ((static_cast<unsigned char>(red[i]) & 0xC0) != 0x80) {
      if (count == limit) break;
      ++count;
    }
  }
  return std::string(base::TrimSpace(red.substr(0, i)));
}

}  // namespace

const base::Error& ErrRecommendationRequestTooLarge = serverapi::ErrRecommendationLimits;

std::shared_ptr<RecommendationClient> ServerAPIRecommendations(std::shared_ptr<serverapi::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<serverAPIRecommendations>(std::move(client));
}

base::Error RunPipeline::appendRecommendations(const base::Context& runCtx, const std::string& sessionID,
                                               const std::string& runID, const std::string& answer,
                                               const TurnPtr& runInput) {
  auto decision = [&](std::string_view reason) {
    logs::WithContext(runCtx)
        ->WithFields({"session_id", dlog::truncate(sessionID, 128), "run_id", dlog::truncate(runID, 128),
                      "reason", std::string(reason)})
        ->Info(std::string("recommendation decision"));
  };
  auto in = recommendationInputOf(runInput);
  if (!in) {
    decision("invalid_input");
    return {};
  }
  if (in->disabled) {
    decision("disabled");
    return {};
  }
  if (in->skip) {
    decision("control_only");
    return {};
  }
  auto client = recommendationClient();
  if (!client) return {};
  auto [ctx, cancel] = base::WithTimeout(runCtx, base::Duration(std::chrono::seconds(30)));
  struct releaser {
    base::CancelFunc& c;
    ~releaser() { c(); }
  } release{cancel};
  if (ctx.Err()) return {};
  const std::string query = sanitizeRecommendationText(in->text, 4000);
  const std::string cleanAnswer = sanitizeRecommendationText(answer, 32000);
  if (ctx.Err()) {
    decision("canceled");
    return {};
  }
  if (query.empty() || cleanAnswer.empty()) {
    decision("no_effective_task");
    return {};
  }
  std::string language;
  if (auto s = sessions_->Get(sessionID); s && *s) language = (*s)->Language;
  auto questions = client->GenerateRecommendations(
      ctx, GenerateRecommendationsRequest{sessionID, runID, query, cleanAnswer, in->outputMode, language});
  if (!questions) {
    decision(base::Is(questions.error(), ErrRecommendationRequestTooLarge) ? "local_limit"
             : ctx.Err()                                                   ? "canceled"
                                                                           : "upstream_error");
    return {};
  }
  if (ctx.Err()) {
    decision("canceled_before_publish");
    return {};
  }
  if (questions->empty()) {
    decision("empty_result");
    return {};
  }
  const int64_t started = nowMillis();
  const std::string turnID = newV7();
  const std::string compID = newV7();
  std::vector<RunUIEvent> events;
  events.emplace_back("turn.start",
                      base::json::Marshal(json{
                          {"type", "t_recommend"}, {"id", turnID}, {"parent_id", ""}, {"group_id", runID}}));
  events.emplace_back(
      "component.start",
      base::json::Marshal(
          json{{"type", "c_recommend"}, {"id", compID}, {"parent_id", turnID}, {"group_id", runID}}));
  events.emplace_back("component.end",
                      base::json::Marshal(json{{"type", "c_recommend"},
                                               {"id", compID},
                                               {"parent_id", turnID},
                                               {"group_id", runID},
                                               {"full_content", {{"questions", *questions}}}}));
  events.emplace_back("turn.end", base::json::Marshal(json{{"type", "t_recommend"},
                                                           {"id", turnID},
                                                           {"parent_id", ""},
                                                           {"group_id", runID},
                                                           {"agent_time", nowMillis() - started}}));
  std::vector<base::Error> errs;
  for (const auto& ev : events) {
    if (ctx.Err()) {
      decision("publish_canceled");
      return base::Join(std::move(errs));
    }
    if (auto err = persistAndNotify(base::WithoutCancel(runCtx), sessionID, runID, ev)) errs.push_back(err);
  }
  base::Error joined = base::Join(std::move(errs));
  decision(ctx.Err() ? "publish_canceled" : joined ? "publish_error" : "generated");
  return joined;
}

}  // namespace quillo::core::runpipeline
