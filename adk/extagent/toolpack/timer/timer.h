// The timer_task tool: the model creates, lists, changes and deletes the timed prompts the desktop
// client keeps and runs. Each action is one host operation "timer_task" whose payload the server
// hands the client as a timer/task request; the client's answer comes back as a short text, and a
// created task is shown as a "c_timer_task" component.
//
// Schedules are free text: a date-time ("2026/3/31 18:26") is a one-off task in the fixed +08:00
// zone, a six-field cron expression (second minute hour day month weekday) becomes an hourly
// interval, a daily or weekly time, or is passed on as it was written. Nothing reads a clock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/client_requests.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/payloads/desktop_payloads.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::timer {

namespace agents = rer_over::ollmagent::agents;

// Context is what the timer tool needs of its host besides the timed prompts: component ids.
using Context = cards::Identifier;

// ContextOf shows the execution-context adapter as the tool's Context (null for null).
std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m);

namespace internal {
// answerText is the answer encoded, or nothing for an answer of no value; failed is set when it
// cannot be encoded. Both log what they found, as does logDecodeFailure.
std::optional<std::string> answerText(const base::Context& ctx, const common::OpValue& raw,
                                      base::Error& failed);
void logDecodeFailure(const base::Context& ctx, const base::Error& err);
}  // namespace internal

// ParseResult reads a host's answer into the record T: keys T does not name are ignored, keys
// match in any case, a value of the wrong kind is the error; an answer of no value is an empty
// record.
template <class T>
base::Result<T> ParseResult(const base::Context& ctx, const common::OpValue& raw) {
  base::Error failed;
  auto text = internal::answerText(ctx, raw, failed);
  if (failed) return std::unexpected(failed);
  if (!text) return T{};
  auto out = base::record::Decode<T>(*text);
  if (!out) internal::logDecodeFailure(ctx, out.error());
  return out;
}

// OperationFailure words a failed host operation by the step it failed at ("new operation
// failed: %w", "operation start failed: %w", "operation end failed: %w", "wait for result failed:
// %w"), as the timer and skill tools report it.
base::Error OperationFailure(const base::Error& err);

// ---- schedules

// Schedule is what a schedule text stands for: its kind ("once", "every", "daily", "weekly" or
// "cron"), its time (a text, or the interval in seconds for "every") and, for "weekly", its days
// (1 Monday ... 7 Sunday, ascending).
struct Schedule {
  std::string Type;
  std::variant<std::string, int64_t> Time;
  std::vector<int64_t> DaysOfWeek;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// The refusals of a schedule text.
inline constexpr std::string_view ScheduleFormatError =
    "schedule 格式错误，应为 6 字段 cron 表达式（如 0 0 9 * * *）或日期时间（如 2026/3/31 18:26）";
inline constexpr std::string_view ScheduleSubHourError = "不支持小于 1 小时的定时任务间隔";

// FormatOnceTimeToISO is the RFC 3339 form (+08:00) of a date-time in one of the accepted layouts
// (year/month/day or year-month-day, a space, hour:minute with optional :second), else the text
// unchanged.
std::string FormatOnceTimeToISO(std::string_view text);
// ParseCronToSchedule reads a six-field cron expression; anything it does not recognise is kind
// "cron" with the text as it came.
Schedule ParseCronToSchedule(std::string_view text);

namespace internal {
// parseSchedule is the schedule fields of a task named title running prompt, or one of the two
// refusal texts.
std::pair<common::TimerTaskData, std::string> parseSchedule(std::string_view schedule, std::string_view title,
                                                            std::string_view prompt);
bool isSubHourInterval(std::string_view text);
// parseDayOfWeekField reads days 0..6 (0 Sunday), lists and ranges; none when the field is no
// valid day list.
std::optional<std::vector<int64_t>> parseDayOfWeekField(std::string_view field);
// sessionMetadata: the session type and project id the payload carries.
std::pair<std::string, std::string> sessionMetadata(const std::string& clientType,
                                                    const std::string& projectID);
}  // namespace internal

// ---- the tool

// TimerTaskResult is the client's answer to an add, update or delete.
struct TimerTaskResult {
  std::string Err;
  std::optional<std::string> TaskID;
  std::optional<bool> Enabled;
  std::optional<std::string> Hint;
  static constexpr std::string_view kRecordName = "TimerTaskResult";
  static constexpr std::string_view kRecordPackage = "timer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("task_id", s.TaskID);
    v("enabled", s.Enabled);
    v("hint", s.Hint);
  }
};

class TimerTaskTool final : public agents::Tool {
 public:
  std::shared_ptr<Context> CtxMgr;
  // ClientRequests asks the client about its timed prompts (timer_task); null: nothing is asked.
  std::shared_ptr<common::ClientRequestExecutor> ClientRequests;
  common::SharedState* State = nullptr;
  std::string ClientType;
  std::string ProjectID;  // the run's project, empty for none

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

}  // namespace adk::extagent::toolpack::timer
