// Session titles: the backend's title service and the processor's title jobs, which ask it for a
// generated title after a run starts and announce it with "session/title_updated".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::core::serverapi {
class Client;
}

namespace quillo::core::processor {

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

}  // namespace quillo::core::processor
