// Session titles: the backend's title service and the title jobs, which ask it for a generated
// title after a run starts and announce it with "session/title_updated".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "adk/extagent/common/user_input.h"
#include "quillo/protocol/message.h"

namespace quillo::core::serverapi {
class Client;
}
namespace quillo::core::sessions {
class RuntimeSessionRegistry;
}

namespace quillo::core::methods::titles {

struct TriggerSessionTitleRequest {
  std::string Text;
  std::vector<std::string> Attachments;
  std::string Language;  // left out when empty
};
struct TriggerSessionTitleResponse {
  bool Accepted = false;
  std::string Status;
};
struct SessionTitle {
  std::string Title;
};

// SessionTitleService is the backend's title generation.
class SessionTitleService {
 public:
  virtual ~SessionTitleService() = default;
  virtual base::Result<TriggerSessionTitleResponse> TriggerSessionTitle(const base::Context& ctx,
                                                                        const std::string& sessionID,
                                                                        const TriggerSessionTitleRequest& req) = 0;
  virtual base::Result<SessionTitle> GetSessionTitle(const base::Context& ctx, const std::string& sessionID) = 0;
};

// NewServerAPITitleService is the title service of the backend API client: POST (trigger) and GET
// (read) on /api/public/v1/sessions/{session_id}/title.
std::shared_ptr<SessionTitleService> NewServerAPITitleService(std::shared_ptr<serverapi::Client> client);

// BackendStatusError is a backend answer with an HTTP status other than 200.
int BackendHTTPStatus(const base::Error& err);  // 0 when err is not a backend status error

// isPlaceholderTitle: "", "新任务" and "未命名对话" count as no title.
bool isPlaceholderTitle(std::string_view title);

// titleAttachments: the base names of files[].file_name then refs[], blanks and "." left out.
std::vector<std::string> titleAttachments(const std::vector<std::string>& files,
                                          const std::vector<std::string>& refs);

// TitleJobTimings are the limits of one title job.
struct TitleJobTimings {
  base::Duration TriggerTimeout = std::chrono::seconds(10);
  base::Duration PollTimeout = std::chrono::seconds(25);
  base::Duration PollWait = std::chrono::seconds(3);
};

// Services are what the title jobs use.
struct Services {
  // Sessions holds the runtime sessions whose titles the jobs read and set; never null.
  std::shared_ptr<core::sessions::RuntimeSessionRegistry> Sessions;
  // Publish offers "session/title_updated" to the clients without waiting.
  std::function<bool(protocol::JSONRPCMessage)> Publish;
  // Tasks runs the jobs; its owner's close cancels and joins them. Empty: a group of the jobs' own,
  // which Close cancels and joins.
  std::function<base::TaskGroup&()> Tasks;
  const base::Clock* Clock = nullptr;  // null: the real clock
  // Service is the backend's title service; without one no title jobs run.
  std::shared_ptr<SessionTitleService> Service;
  TitleJobTimings Timings;
  // Lifetime is the root of the jobs' own group (no Tasks): the maker's.
  base::Context Lifetime;
};

// Titles runs at most one title job a session. A job is admitted while admission is open; closing
// it (an account transition, the shutdown) keeps a running job from announcing its title.
class Titles : public std::enable_shared_from_this<Titles> {
 public:
  explicit Titles(Services svc);

  // Start asks for the session's title after a run/start, unless the session has one already.
  void Start(const std::string& sessionID, const std::string& runID, const adk::extagent::common::TurnPtr& turn,
             const std::string& language);
  bool AlreadyTitled(const std::string& sessionID) const;
  void CloseAdmission();
  void OpenAdmission();
  // CancelAndWait closes admission, cancels every job and waits for them or ctx.
  base::Error CancelAndWait(const base::Context& ctx);
  // Wait waits, without cancelling, until no job is left or ctx ends.
  base::Error Wait(const base::Context& ctx) const;
  bool HasJobs() const;
  // Close closes admission, cancels the jobs and joins the jobs' own task group; nothing runs
  // after it. The owner of a given group joins that one itself.
  void Close();

 private:
  base::TaskGroup& tasks();

  // A job is a chain of steps on the tasks: the trigger, then the polls; between two polls it
  // waits on a timer of the clock, holding no thread.
  struct job {
    base::Context ctx;
    base::CancelFunc cancel;
    uint64_t generation = 0;
    std::string sessionID, runID;
    TriggerSessionTitleRequest req;
    std::shared_ptr<SessionTitleService> service;
    TitleJobTimings timings;
    int polls = 0;  // polls made
    base::Error pollErr;
    std::mutex waitMu;  // the wait between two polls
    base::Timer waitTimer;
    base::Subscription waitCancel;
  };
  // trigger asks for the title and polls it; poll reads it and, while a placeholder comes back,
  // waits for the next poll.
  void trigger(const std::shared_ptr<job>& j);
  void poll(const std::shared_ptr<job>& j);
  // waitThenPoll runs the next poll as a task once the poll wait has passed, or at once when the
  // job is cancelled first (which then ends it).
  void waitThenPoll(const std::shared_ptr<job>& j);
  void finish(const std::shared_ptr<job>& j, const std::string& sessionID);
  std::vector<std::shared_ptr<job>> cancelLocked();

  const Services svc_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<job>> jobs_;
  bool admissionOpen_ = true;
  uint64_t generation_ = 0;
  mutable base::WaitGroup running_;  // title jobs
  const std::unique_ptr<base::TaskGroup> own_;  // when Services gave no Tasks
};

}  // namespace quillo::core::methods::titles
