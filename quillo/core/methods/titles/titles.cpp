// Session titles: after a run starts, a title job asks the backend to generate the session's
// title, polls for it, stores it on the runtime session and announces "session/title_updated".
#include "quillo/core/methods/titles/titles.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::titles {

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
std::optional<titleInput> titleInputOf(const adk::extagent::common::Turn& turn) {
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
  if (const auto* e = base::As<quillo::internal::backendapi::Error>(err)) return e->HTTPStatus();
  if (const auto* e = base::As<quillo::internal::backendapi::HTTPStatusError>(err)) return e->HTTPStatus();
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

namespace {
std::string cutTitleID(std::string_view s) { return std::string(s.substr(0, 128)); }
}  // namespace

Titles::Titles(Services svc)
    : svc_(std::move(svc)), own_(svc_.Tasks ? nullptr : std::make_unique<base::TaskGroup>(svc_.Lifetime)) {}

base::TaskGroup& Titles::tasks() { return own_ ? *own_ : svc_.Tasks(); }

// cancelLocked closes admission and gives the jobs to cancel: they are cancelled without the
// lock, as a job waiting for its next poll goes on (or ends, taking the lock) when cancelled.
std::vector<std::shared_ptr<Titles::job>> Titles::cancelLocked() {
  admissionOpen_ = false;
  ++generation_;
  std::vector<std::shared_ptr<job>> out;
  out.reserve(jobs_.size());
  for (auto& [sid, j] : jobs_) out.push_back(j);
  return out;
}

void Titles::Close() {
  std::vector<std::shared_ptr<job>> jobs;
  {
    std::lock_guard g(mu_);
    jobs = cancelLocked();
  }
  for (auto& j : jobs) j->cancel();
  if (own_) own_->Close();
}

bool Titles::AlreadyTitled(const std::string& sessionID) const {
  auto s = svc_.Sessions->Get(sessionID);
  if (!s) return false;
  return !isPlaceholderTitle((*s)->CurrentTitle());
}

void Titles::CloseAdmission() {
  std::lock_guard g(mu_);
  admissionOpen_ = false;
  ++generation_;
}

void Titles::OpenAdmission() {
  std::lock_guard g(mu_);
  admissionOpen_ = true;
  ++generation_;
}

base::Error Titles::Wait(const base::Context& ctx) const { return running_.Wait(ctx); }

bool Titles::HasJobs() const {
  std::lock_guard g(mu_);
  return !jobs_.empty();
}

base::Error Titles::CancelAndWait(const base::Context& ctx) {
  std::vector<std::shared_ptr<job>> jobs;
  {
    std::lock_guard g(mu_);
    jobs = cancelLocked();
  }
  for (auto& j : jobs) j->cancel();
  return running_.Wait(ctx);
}

void Titles::finish(const std::shared_ptr<job>& j, const std::string& sessionID) {
  std::lock_guard g(mu_);
  auto it = jobs_.find(sessionID);
  if (it != jobs_.end() && it->second == j) jobs_.erase(it);
  j->cancel();
  running_.Done();
}

void Titles::Start(const std::string& sessionID, const std::string& runID,
                   const adk::extagent::common::TurnPtr& turn, const std::string& language) {
  const std::shared_ptr<SessionTitleService>& service = svc_.Service;
  const TitleJobTimings& timings = svc_.Timings;
  if (!service) return;
  auto in = turn ? titleInputOf(*turn) : std::nullopt;
  if (!in) return;
  std::vector<std::string> attachments = titleAttachments(in->files, in->refs);
  if (base::TrimSpace(in->text).empty() && attachments.empty()) return;
  base::TaskGroup& tasks = this->tasks();
  auto j = std::make_shared<job>();
  {
    std::lock_guard g(mu_);
    if (!admissionOpen_ || jobs_.count(sessionID)) return;
    std::tie(j->ctx, j->cancel) = base::WithCancel(tasks.Ctx());
    j->generation = generation_;
    jobs_[sessionID] = j;
    running_.Add();
  }
  j->sessionID = sessionID;
  j->runID = runID;
  j->req = TriggerSessionTitleRequest{in->text, std::move(attachments), language};
  j->service = service;
  j->timings = timings;
  std::weak_ptr<Titles> weak = weak_from_this();
  auto task = [weak, j] {
    if (auto self = weak.lock()) self->trigger(j);
  };
  if (!tasks.Go(std::move(task))) {
    // The owner has closed: the job never runs.
    finish(j, sessionID);
  }
}

namespace {

// jobStep finishes its job when it leaves, unless the job was handed on to its next step.
template <class F>
struct jobStep {
  F finish;
  bool handedOn = false;
  ~jobStep() {
    if (!handedOn) finish();
  }
};
template <class F>
jobStep(F) -> jobStep<F>;

}  // namespace

void Titles::trigger(const std::shared_ptr<job>& j) {
  jobStep step{[&] { finish(j, j->sessionID); }};
  const base::Clock* clock = svc_.Clock ? svc_.Clock : &base::RealClock();
  auto log = logs::WithFields({"session_id", cutTitleID(j->sessionID), "group_id", cutTitleID(j->runID)});
  if (AlreadyTitled(j->sessionID)) return;
  const base::Context& jobCtx = j->ctx;
  base::Error lastErr;
  bool triggered = false;
  for (int attempt = 0; attempt < 2 && !triggered; ++attempt) {
    auto [tctx, cancel] = base::WithTimeout(jobCtx, j->timings.TriggerTimeout, *clock);
    auto got = j->service->TriggerSessionTitle(tctx, j->sessionID, j->req);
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
  step.handedOn = true;
  poll(j);
}

void Titles::poll(const std::shared_ptr<job>& j) {
  jobStep step{[&] { finish(j, j->sessionID); }};
  {
    // What woke this poll has run (a timer fired, or the cancellation that ended the wait).
    std::lock_guard g(j->waitMu);
    (void)j->waitTimer.Stop();
    j->waitTimer = {};
    j->waitCancel.Cancel();
  }
  const base::Clock* clock = svc_.Clock ? svc_.Clock : &base::RealClock();
  const base::Context& jobCtx = j->ctx;
  const std::string& sessionID = j->sessionID;
  while (j->polls < 3 && !jobCtx.Err()) {
    const int attempt = j->polls++;
    auto [pctx, cancel] = base::WithTimeout(jobCtx, j->timings.PollTimeout, *clock);
    auto got = j->service->GetSessionTitle(pctx, sessionID);
    cancel();
    if (jobCtx.Err()) return;
    if (!got) {
      j->pollErr = got.error();
      continue;
    }
    if (!isPlaceholderTitle(got->Title)) {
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
      svc_.Sessions->SetTitle(sessionID, got->Title);
      // Offered without waiting, under the lock: a transition that closed admission meanwhile
      // keeps the title from being announced.
      std::lock_guard g(mu_);
      if (admissionOpen_ && j->generation == generation_ && !jobCtx.Err()) (void)svc_.Publish(std::move(*note));
      return;
    }
    if (attempt < 2) {
      step.handedOn = true;
      waitThenPoll(j);
      return;
    }
  }
  if (jobCtx.Err()) return;
  auto log = logs::WithFields({"session_id", cutTitleID(sessionID), "group_id", cutTitleID(j->runID)});
  if (j->pollErr)
    log->WithError(j->pollErr)->Warn("read generated session title failed");
  else
    log->Warn("session title generation finished without a generated title");
}

void Titles::waitThenPoll(const std::shared_ptr<job>& j) {
  const base::Clock* clock = svc_.Clock ? svc_.Clock : &base::RealClock();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Titles> weak = weak_from_this();
  // The timer's or the cancellation's thread only hands the next step to the tasks: the poll
  // (which, cancelled, ends the job at once) runs there.
  auto next = [weak, j, fired] {
    if (fired->exchange(true)) return;
    auto self = weak.lock();
    if (!self) return;
    if (!self->tasks().Go([weak, j] {
          if (auto self = weak.lock()) self->poll(j);
        })) {
      self->finish(j, j->sessionID);  // the owner has closed: the job ends here
    }
  };
  std::lock_guard g(j->waitMu);
  j->waitTimer = clock->AfterFunc(j->timings.PollWait, next);
  j->waitCancel = base::AfterFunc(j->ctx, next);
}

}  // namespace quillo::core::methods::titles
