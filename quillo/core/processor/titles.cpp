// Session titles: after a run starts, a title job asks the backend to generate the session's
// title, polls for it, stores it on the runtime session and announces "session/title_updated".
#include "quillo/core/processor/titles.h"

#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/text_rules.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace logs = rer_over::pkg::logs;

class serverAPITitleService final : public SessionTitleService {
 public:
  explicit serverAPITitleService(std::shared_ptr<serverapi::Client> c) : c_(std::move(c)) {}

  base::Result<TriggerSessionTitleResponse> TriggerSessionTitle(const base::Context& ctx,
                                                                const std::string& sessionID,
                                                                const TriggerSessionTitleRequest& req) override {
    serverapi::TriggerSessionTitleRequest body{.Text = req.Text, .Language = req.Language};
    body.Attachments.assign(req.Attachments.begin(), req.Attachments.end());
    body.Attachments.Present = true;  // the list as given, [] when empty
    auto got = c_->TriggerSessionTitle(ctx, sessionID, body);
    if (!got) return std::unexpected(got.error());
    return TriggerSessionTitleResponse{.Accepted = got->Accepted, .Status = std::move(got->Status)};
  }

  base::Result<SessionTitle> GetSessionTitle(const base::Context& ctx, const std::string& sessionID) override {
    auto got = c_->GetSessionTitle(ctx, sessionID);
    if (!got) return std::unexpected(got.error());
    return SessionTitle{.Title = std::move(got->Title)};
  }

 private:
  std::shared_ptr<serverapi::Client> c_;
};

struct titleInput {
  std::string text;
  std::vector<std::string> files;
  std::vector<std::string> refs;
};

// titleInputOf: what a title is made from; none when a member it reads had the wrong kind.
std::optional<titleInput> titleInputOf(const Turn& turn) {
  if (turn.JSON.empty()) return std::nullopt;
  for (std::string_view member : {"text", "files", "refs"}) {
    if (turn.MismatchedUnder(member)) return std::nullopt;
  }
  titleInput in;
  in.text = turn.Input.Text;
  for (const auto& f : turn.Input.FileList) in.files.push_back(f.FileName);
  in.refs.assign(turn.Input.Refs.begin(), turn.Input.Refs.end());
  return in;
}

// baseName is the last element of a slash-separated path, trailing slashes ignored; "." for "".
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

std::shared_ptr<SessionTitleService> NewServerAPITitleService(std::shared_ptr<serverapi::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<serverAPITitleService>(std::move(client));
}

int BackendHTTPStatus(const base::Error& err) {
  if (const auto* e = base::As<internal::backendapi::Error>(err)) return e->HTTPStatus();
  if (const auto* e = base::As<internal::backendapi::HTTPStatusError>(err)) return e->HTTPStatus();
  return 0;
}

bool isPlaceholderTitle(std::string_view title) {
  return title.empty() || title == "新任务" || title == "未命名对话";
}

std::vector<std::string> titleAttachments(const std::vector<std::string>& files,
                                          const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  auto add = [&](const std::string& raw) {
    std::string name = baseName(base::TrimSpace(raw));
    if (!name.empty() && name != "." && name != "/") out.push_back(std::move(name));
  };
  for (const auto& f : files) add(f);
  for (const auto& r : refs) add(r);
  return out;
}

// ---- title jobs

struct MessageProcessor::titleState {
  struct job {
    base::Context ctx;
    base::CancelFunc cancel;
    uint64_t generation = 0;
  };
  mutable std::mutex mu;  // titleMu
  std::shared_ptr<SessionTitleService> service;
  TitleJobTimings timings;
  std::map<std::string, std::shared_ptr<job>> jobs;
  bool admissionOpen = true;
  uint64_t generation = 0;
  base::WaitGroup running;  // title jobs
};

MessageProcessor::titleState& MessageProcessor::titles() const {
  std::call_once(titlesOnce_, [&] { titles_ = std::make_shared<titleState>(); });
  return *titles_;
}

void MessageProcessor::SetSessionTitleService(std::shared_ptr<SessionTitleService> svc) {
  auto& t = titles();
  std::lock_guard g(t.mu);
  t.service = std::move(svc);
}

void MessageProcessor::SetTitleJobTimings(const TitleJobTimings& timings) {
  auto& t = titles();
  std::lock_guard g(t.mu);
  t.timings = timings;
}

bool MessageProcessor::sessionAlreadyTitled(const std::string& sessionID) const {
  auto s = sessionMgr_->Get(sessionID);
  if (!s) return false;
  return !isPlaceholderTitle((*s)->CurrentTitle());
}

void MessageProcessor::closeTitleAdmission() {
  auto& t = titles();
  std::lock_guard g(t.mu);
  t.admissionOpen = false;
  ++t.generation;
}

void MessageProcessor::openTitleAdmission() {
  auto& t = titles();
  std::lock_guard g(t.mu);
  t.admissionOpen = true;
  ++t.generation;
}

base::Error MessageProcessor::waitTitleJobs(const base::Context& ctx) const {
  return titles().running.Wait(ctx);
}

bool MessageProcessor::hasTitleJobs() const {
  auto& t = titles();
  std::lock_guard g(t.mu);
  return !t.jobs.empty();
}

base::Error MessageProcessor::cancelAndWaitTitleJobs(const base::Context& ctx) {
  titles();
  auto state = titles_;
  {
    std::lock_guard g(state->mu);
    state->admissionOpen = false;
    ++state->generation;
    for (auto& [sid, j] : state->jobs) j->cancel();
  }
  return state->running.Wait(ctx);
}

void MessageProcessor::startTitleGeneration(const std::string& sessionID, const std::string& runID,
                                            const TurnPtr& turn, const std::string& language) {
  titles();
  auto state = titles_;
  std::shared_ptr<SessionTitleService> service;
  TitleJobTimings timings;
  {
    std::lock_guard g(state->mu);
    service = state->service;
    timings = state->timings;
  }
  if (!service) return;
  auto in = turn ? titleInputOf(*turn) : std::nullopt;
  if (!in) return;
  std::vector<std::string> attachments = titleAttachments(in->files, in->refs);
  if (base::TrimSpace(in->text).empty() && attachments.empty()) return;

  auto j = std::make_shared<titleState::job>();
  {
    std::lock_guard g(state->mu);
    if (!state->admissionOpen || state->jobs.count(sessionID)) return;
    std::tie(j->ctx, j->cancel) = base::WithCancel(sideTasks_.Ctx());
    j->generation = state->generation;
    state->jobs[sessionID] = j;
    state->running.Add();
  }

  std::weak_ptr<MessageProcessor> weak = weak_from_this();
  const base::Clock* clock = &Clock();
  auto job = [weak, clock, state, service, timings, j, sessionID, runID, text = in->text, attachments,
              language] {
    struct finish {
      std::shared_ptr<titleState> state;
      std::shared_ptr<titleState::job> j;
      std::string sessionID;
      ~finish() {
        std::lock_guard g(state->mu);
        auto it = state->jobs.find(sessionID);
        if (it != state->jobs.end() && it->second == j) state->jobs.erase(it);
        j->cancel();
        state->running.Done();
      }
    } finisher{state, j, sessionID};
    auto log = logs::WithFields({"session_id", cutID(sessionID), "group_id", cutID(runID)});
    {
      auto p = weak.lock();
      if (!p || p->sessionAlreadyTitled(sessionID)) return;
    }
    const base::Context& jobCtx = j->ctx;

    TriggerSessionTitleRequest req{text, attachments, language};
    base::Error lastErr;
    bool triggered = false;
    for (int attempt = 0; attempt < 2 && !triggered; ++attempt) {
      auto [tctx, cancel] = base::WithTimeout(jobCtx, timings.TriggerTimeout, *clock);
      auto got = service->TriggerSessionTitle(tctx, sessionID, req);
      cancel();
      if (jobCtx.Err()) return;
      if (got) {
        triggered = true;
        break;
      }
      lastErr = got.error();
      int status = BackendHTTPStatus(lastErr);
      if (status > 0 && status < 500) break;
    }
    if (!triggered) {
      log->WithError(lastErr)->Warn("trigger session title generation failed");
      return;
    }

    base::Error pollErr;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto [pctx, cancel] = base::WithTimeout(jobCtx, timings.PollTimeout, *clock);
      auto got = service->GetSessionTitle(pctx, sessionID);
      cancel();
      if (jobCtx.Err()) return;
      if (!got) {
        pollErr = got.error();
        continue;
      }
      if (!isPlaceholderTitle(got->Title)) {
        auto p = weak.lock();
        if (!p) return;
        const base::Time now = clock->Now();
        const int64_t ms = base::UnixMilli(now);
        ojson params = ojson::object();
        params["session_id"] = sessionID;
        params["title"] = got->Title;
        params["updated_at"] = ms / 1000;
        params["create_time"] = ms;
        auto note = protocol::newNotificationFrom("session/title_updated", base::json::Marshal(params));
        if (!note) return;
        note->RouteSessionID = sessionID;
        p->sessionMgr_->SetTitle(sessionID, got->Title);
        std::lock_guard g(state->mu);
        if (state->admissionOpen && j->generation == state->generation && !jobCtx.Err())
          (void)p->Outgoing().TrySend(std::move(*note));
        return;
      }
      if (clock->Sleep(jobCtx, timings.PollWait)) return;
    }
    if (pollErr)
      log->WithError(pollErr)->Warn("read generated session title failed");
    else
      log->Warn("session title generation finished without a generated title");
  };
  if (!sideTasks_.Go(std::move(job))) {
    // The processor has closed: the job never runs.
    std::lock_guard g(state->mu);
    auto it = state->jobs.find(sessionID);
    if (it != state->jobs.end() && it->second == j) state->jobs.erase(it);
    j->cancel();
    state->running.Done();
  }
}

}  // namespace quillo::core::processor
