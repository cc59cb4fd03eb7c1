#include "quillo/core/store/cloud_session_repository.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/fmt.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "quillo/core/serverapi/session_directory_codec.h"

namespace quillo::core::store {

namespace {

// The backend writes listed times in its own zone, a fixed UTC+8 ("Asia/Shanghai").
constexpr int64_t directoryZoneOffsetSeconds = 28800;

// agentVersionOfNewSessions is the agent generation a created session runs.
constexpr int64_t agentVersionOfNewSessions = 2;

// twoDigits reads text[at], text[at+1] as a number; -1 when either is not a digit.
int twoDigits(std::string_view text, size_t at) {
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

int64_t millisFromUnixSeconds(int64_t seconds) {
  if (seconds <= 0 || seconds > std::numeric_limits<int64_t>::max() / 1000) return 0;
  return seconds * 1000;
}

}  // namespace

std::optional<int64_t> parseDirectoryTime(std::string_view text) {
  // 2006-01-02 15:04:05
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  const int y1 = twoDigits(text, 0), y2 = twoDigits(text, 2);
  const int mo = twoDigits(text, 5), d = twoDigits(text, 8);
  const int h = twoDigits(text, 11), mi = twoDigits(text, 14), s = twoDigits(text, 17);
  if (y1 < 0 || y2 < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y1 * 100 + y2), std::chrono::month(mo),
                                         std::chrono::day(d)};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t seconds = days * 86400 + h * 3600 + mi * 60 + s - directoryZoneOffsetSeconds;
  return seconds * 1000;
}

Session sessionFromServer(const serverapi::Session& s) {
  return Session{
      .ID = s.SessionID,
      .Title = s.Title,
      .CreatorID = s.CreatorID,
      .CompanyID = s.CompanyID,
      .Type = s.SessionType,
      .ProjectID = s.ProjectID,
      .DeviceID = s.DeviceID,
      .GroupLength = s.GroupLength,
      .IsPinned = s.IsPinned,
      .ReadStatus = s.ReadStatus,
      .DirectoryStatus = s.Status,
      .ExecutionStatus = s.ExecutionStatus,
      .ExecutionGroupID = s.ExecutionGroup,
      .TerminalStatus = s.TerminalStatus,
      .TerminalGroupID = s.TerminalGroup,
      .LastReadGroupID = s.LastReadGroup,
      .Extra = s.Extra,
      .CreatedAt = parseDirectoryTime(s.CreateTime).value_or(0),
      .UpdatedAt = parseDirectoryTime(s.UpdateTime).value_or(0),
  };
}

std::string encodeSessionEnvironment(const std::optional<serverapi::TandemSessionEnv>& env) {
  if (!env) return "";
  auto encoded = protocol::Marshal(*env);
  if (!encoded || *encoded == "null") return "";
  return std::move(*encoded);
}

Session sessionFromDetail(const serverapi::SessionDetail& d) {
  return Session{
      .ID = d.SessionID,
      .Title = d.Title,
      .CreatorID = d.CreatorID,
      .CompanyID = d.CompanyID,
      .Type = d.SessionType,
      .Extra = d.Extra,
      .CreatedAt = millisFromUnixSeconds(d.CreateTime),
      .UpdatedAt = millisFromUnixSeconds(d.UpdateTime),
      .Environment = encodeSessionEnvironment(d.Env),
      .Membership = std::string(base::TrimSpace(d.Membership)),
  };
}

// sweeper is the repository as its timer reaches it: none once the repository is going.
struct CloudSessionRepository::sweeper {
  explicit sweeper(CloudSessionRepository* r) : repo(r) {}
  std::mutex mu;  // taken before the repository's mu_
  CloudSessionRepository* repo;
};

CloudSessionRepository::CloudSessionRepository(std::shared_ptr<serverapi::SessionDirectoryAPI> api,
                                               const base::Clock* clock)
    : api_(std::move(api)),
      clock_(clock ? clock : &base::RealClock()),
      sweeper_(std::make_shared<sweeper>(this)) {}

CloudSessionRepository::~CloudSessionRepository() {
  {
    std::lock_guard g(sweeper_->mu);  // a pass under way ends first
    sweeper_->repo = nullptr;
  }
  std::lock_guard g(mu_);
  sweepTimer_.Stop();
}

base::Result<serverapi::SessionDetail> CloudSessionRepository::detail(const base::Context& ctx,
                                                                      const std::string& sessionID) {
  if (!api_)
    return std::unexpected(base::Errorf("%w: no session directory", ErrInvalidConversationStoreConfig));
  auto got = api_->GetSessionDetail(ctx, sessionID);
  if (!got) return std::unexpected(got.error());
  if (got->SessionID.empty()) return std::unexpected(base::Errorf("%w: %s", ErrSessionNotFound, sessionID));
  return got;
}

struct CloudSessionRepository::pendingRead {
  base::Signal done;
  std::optional<base::Result<serverapi::SessionDetail>> result;  // set before done fires
};

namespace {

int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// waitRead waits for a read under way, or for ctx to end (its error).
base::Result<serverapi::SessionDetail> waitRead(
    const base::Context& ctx, const base::Signal& done,
    const std::optional<base::Result<serverapi::SessionDetail>>& result) {
  base::Signal woken;
  base::Subscription onDone = done.OnFire([woken] { woken.Fire(); });
  base::Subscription onEnd = ctx.Done().OnFire([woken] { woken.Fire(); });
  woken.Wait();
  if (!done.Fired()) return std::unexpected(ctx.Err());
  return *result;
}

}  // namespace

base::Result<serverapi::SessionDetail> CloudSessionRepository::read(const base::Context& ctx,
                                                                    const std::string& sessionID,
                                                                    bool* joined) {
  std::shared_ptr<pendingRead> p;
  {
    base::KeptScope keptScope;  // the session's entry and what is kept of it live in the kept heap
    std::lock_guard g(mu_);
    kept& k = kept_[sessionID];
    *joined = k.reading != nullptr;
    if (!k.reading) k.reading = std::make_shared<pendingRead>();
    p = k.reading;
  }
  if (*joined) return waitRead(ctx, p->done, p->result);
  auto got = detail(ctx, sessionID);
  {
    const base::Time now = clock_->Now();
    std::lock_guard g(mu_);
    auto it = kept_.find(sessionID);
    // A session forgotten meanwhile (deleted) keeps nothing of a read that started before.
    if (it != kept_.end() && it->second.reading == p) {
      it->second.reading.reset();
      if (got && got->SessionID == sessionID) keepLocked(it->second, *got, now);
    }
    if (!sweepArmed_) armSweepLocked(now);  // an entry a failed read left goes too
    p->result = got;
  }
  p->done.Fire();
  return got;
}

void CloudSessionRepository::keepLocked(kept& k, const serverapi::SessionDetail& d, base::Time now) {
  {
    base::KeptScope keptScope;
    k.detail = d;
    k.prepared.reset();
    k.readAt = now;
  }
  if (!sweepArmed_) armSweepLocked(now);
}

void CloudSessionRepository::armSweepLocked(base::Time now) {
  // An entry with a read under way is looked at once the read has ended.
  std::optional<base::Time> earliest;
  for (const auto& [id, k] : kept_) {
    if (!k.reading && (!earliest || k.readAt < *earliest)) earliest = k.readAt;
  }
  sweepArmed_ = earliest.has_value();
  if (!earliest) return;
  const base::Duration in = std::max(*earliest + DetailFreshFor - now, kSweepGrain);
  sweepTimer_ = clock_->AfterFunc(in, [s = sweeper_] {
    std::lock_guard g(s->mu);
    if (s->repo) s->repo->sweep();
  });
}

void CloudSessionRepository::sweep() {
  const base::Time now = clock_->Now();
  std::lock_guard g(mu_);
  std::erase_if(kept_,
                [&](const auto& e) { return !e.second.reading && now - e.second.readAt >= DetailFreshFor; });
  armSweepLocked(now);
}

size_t CloudSessionRepository::HeldDetails() {
  std::lock_guard g(mu_);
  return static_cast<size_t>(
      std::count_if(kept_.begin(), kept_.end(), [](const auto& e) { return e.second.detail.has_value(); }));
}

bool CloudSessionRepository::KeepsDetail(const std::string& sessionID) {
  const base::Time now = clock_->Now();
  std::lock_guard g(mu_);
  auto it = kept_.find(sessionID);
  return it != kept_.end() && it->second.detail && now - it->second.readAt < DetailFreshFor;
}

std::optional<serverapi::SessionDetail> CloudSessionRepository::fresh(const std::string& sessionID) {
  const base::Time now = clock_->Now();
  std::lock_guard g(mu_);
  auto it = kept_.find(sessionID);
  if (it == kept_.end() || !it->second.detail || now - it->second.readAt >= DetailFreshFor)
    return std::nullopt;
  serverapi::SessionDetail d = *it->second.detail;
  d.UpdateTime = std::max(d.UpdateTime, it->second.writtenAt);
  return d;
}

base::Result<serverapi::SessionDetail> CloudSessionRepository::runDetail(const base::Context& ctx,
                                                                         const std::string& sessionID) {
  if (auto known = fresh(sessionID)) return std::move(*known);
  bool joined = false;
  auto got = read(ctx, sessionID, &joined);
  if (!got && joined) got = read(ctx, sessionID, &joined);  // the read joined failed: one of its own
  if (!got) return got;
  if (auto known = fresh(sessionID)) return std::move(*known);  // with this process's last write
  return got;
}

void CloudSessionRepository::forget(const std::string& sessionID) {
  std::lock_guard g(mu_);
  kept_.erase(sessionID);
}

base::Error CloudSessionRepository::ReadAhead(const base::Context& ctx, const std::string& sessionID) {
  bool joined = false;
  auto got = read(ctx, sessionID, &joined);
  return got ? base::Error{} : got.error();
}

void CloudSessionRepository::NoteWritten(const std::string& sessionID, base::Time at) {
  std::lock_guard g(mu_);
  auto it = kept_.find(sessionID);
  if (it == kept_.end()) return;  // nothing kept: the next run reads the directory anyway
  it->second.writtenAt = std::max(it->second.writtenAt, unixSeconds(at));
}

base::Result<Session> CloudSessionRepository::StartSession(const base::Context& ctx,
                                                           const StartSessionRequest& req) {
  if (!req.SessionID.empty()) return GetSession(ctx, req.SessionID);
  if (!api_)
    return std::unexpected(base::Errorf("%w: no session directory", ErrInvalidConversationStoreConfig));
  serverapi::TandemEnv env;
  if (!req.Environment.Raw.empty()) {
    if (base::Error err = protocol::Unmarshal(req.Environment.Raw, env)) {
      return std::unexpected(
          base::Errorf("%w: session environment: %v", ErrInvalidConversationStoreConfig, err));
    }
  }
  auto created = api_->CreateSession(ctx, serverapi::CreateSessionRequest{
                                              .SessionType = req.SessionType,
                                              .AgentVersion = agentVersionOfNewSessions,
                                              .ProjectID = req.ProjectID,
                                              .FromSessionID = req.FromSessionID,
                                              .AgentID = req.AgentID,
                                              .BuiltinAgentID = req.BuiltinAgentID,
                                              .Env = std::move(env),
                                          });
  if (!created) return std::unexpected(created.error());
  // A create that answers the session's detail says what a read of the session would: the detail
  // is kept as if read now, and stands for the session's first run as long as a read would.
  const bool withDetail = created->Detail && !created->Detail->SessionID.empty();
  Session s = withDetail ? sessionFromDetail(*created->Detail) : sessionFromServer(created->Record);
  if (s.ID.empty())
    return std::unexpected(base::Errorf("%w: create session response is empty", ErrSessionNotFound));
  if (withDetail) {
    const base::Time now = clock_->Now();
    std::lock_guard g(mu_);
    kept* k = nullptr;
    {
      base::KeptScope keptScope;  // the entry as what it keeps
      k = &kept_[s.ID];
    }
    keepLocked(*k, *created->Detail, now);
  }
  if (s.Title.empty()) s.Title = DefaultSessionTitle;
  if (s.Type.empty()) s.Type = req.SessionType;
  if (s.ProjectID.empty()) s.ProjectID = req.ProjectID;
  if (s.CreatedAt == 0 || s.UpdatedAt == 0) {
    const int64_t now = base::UnixMilli(clock_->Now());
    if (s.CreatedAt == 0) s.CreatedAt = now;
    if (s.UpdatedAt == 0) s.UpdatedAt = now;
  }
  return s;
}

base::Result<Session> CloudSessionRepository::GetSession(const base::Context& ctx,
                                                         const std::string& sessionID) {
  bool joined = false;
  auto got = read(ctx, sessionID, &joined);
  if (!got && joined) got = read(ctx, sessionID, &joined);  // the read joined failed: one of its own
  if (!got) return std::unexpected(got.error());
  return sessionFromDetail(*got);
}

base::Result<SessionPage> CloudSessionRepository::ListSessions(const base::Context& ctx,
                                                               const SessionQuery& q) {
  if (!api_)
    return std::unexpected(base::Errorf("%w: no session directory", ErrInvalidConversationStoreConfig));
  auto listed = api_->ListSessions(ctx, serverapi::ListSessionsRequest{
                                            .Limit = q.Limit,
                                            .Offset = q.Offset,
                                            .Cursor = q.Cursor,
                                            .Title = q.Title,
                                            .SessionTypes = q.SessionTypes,
                                            .DeviceID = q.DeviceID,
                                            .ProjectID = q.ProjectID,
                                            .ExcludeAgent = q.ExcludeAgent,
                                        });
  if (!listed) return std::unexpected(listed.error());
  SessionPage page;
  for (const auto& s : listed->List) {
    if (s) page.Items.push_back(sessionFromServer(*s));
  }
  if (q.Cursor) {
    page.HasMore = !listed->NextCursor.empty();
    page.NextCursor = listed->NextCursor;
  } else {
    page.Total = listed->Total;
    page.HasMore = q.Offset + static_cast<int64_t>(page.Items.size()) < listed->Total;
  }
  return page;
}

namespace {

base::Result<RunPreparation> preparationFromDetail(const serverapi::SessionDetail& d) {
  auto env = protocol::Marshal(d.Env);
  if (!env) return std::unexpected(base::Errorf("encode run environment: %w", env.error()));
  auto wiki = protocol::Marshal(d.WikiSnapshot);
  if (!wiki) return std::unexpected(base::Errorf("encode wiki snapshot: %w", wiki.error()));
  return RunPreparation{
      .Session = sessionFromDetail(d),
      .Environment = std::move(*env),
      .ResolvedAgentID = d.ResolvedAgentID,
      .WikiSnapshot = std::move(*wiki),
  };
}

}  // namespace

std::optional<base::Result<RunPreparation>> CloudSessionRepository::freshPreparation(
    const std::string& sessionID) {
  const base::Time now = clock_->Now();
  std::lock_guard g(mu_);
  auto it = kept_.find(sessionID);
  if (it == kept_.end() || !it->second.detail || now - it->second.readAt >= DetailFreshFor)
    return std::nullopt;
  kept& k = it->second;
  base::KeptScope keptScope;
  if (!k.prepared) {
    auto made = preparationFromDetail(*k.detail);
    if (!made) return std::unexpected(made.error());
    k.prepared = std::make_shared<const RunPreparation>(std::move(*made));
  }
  RunPreparation out = *k.prepared;
  out.Session.UpdatedAt = millisFromUnixSeconds(std::max(k.detail->UpdateTime, k.writtenAt));
  return out;
}

base::Result<RunPreparation> CloudSessionRepository::PrepareSessionForRun(const base::Context& ctx,
                                                                          const std::string& sessionID) {
  if (auto known = freshPreparation(sessionID)) return std::move(*known);
  auto got = runDetail(ctx, sessionID);
  if (!got) return std::unexpected(got.error());
  return preparationFromDetail(*got);
}

base::Error CloudSessionRepository::SetSessionPinned(const base::Context& ctx, const std::string& sessionID,
                                                     bool pinned) {
  if (!api_) return base::Errorf("%w: no session directory", ErrInvalidConversationStoreConfig);
  forget(sessionID);
  return api_->SetSessionPin(ctx, sessionID, pinned);
}

base::Error CloudSessionRepository::DeleteSession(const base::Context& ctx, const std::string& sessionID) {
  if (!api_) return base::Errorf("%w: no session directory", ErrInvalidConversationStoreConfig);
  forget(sessionID);
  return api_->DeleteSession(ctx, sessionID);
}

}  // namespace quillo::core::store
