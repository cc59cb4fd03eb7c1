// Texts of the tools that manage stored assets: the older memory tools `get_memory`,
// `write_memory` and `edit_memory` (tools/memory.tmpl), the wiki memory tool `memory`
// (tools/wiki_memory.tmpl), `project_insight` (tools/project_insight.tmpl), the skill manager
// `skill` (tools/manage_skills.tmpl) and `timer_task` (tools/timer_task.tmpl), with the timed-task
// list, which is formatted here rather than templated. A few blocks have renderers of their own;
// the tools render the others through memoryTmpl, wikiMemoryTmpl and projectInsightTmpl with a
// block name and their data. A failure gives "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/prompt/value.h"

namespace adk::extagent::prompt {

// ---- the older memory tools

// MemoryLimitKB is the size limit of one kind of memory, in kilobytes.
inline constexpr int64_t MemoryLimitKB = 16;

std::string memoryTmpl(std::string_view block, const Value& data = {});
// The usage figures: current_size is the size in KB and remaining is MemoryLimitKB minus it (below
// zero when over the limit), both with one decimal.
std::string WriteMemorySuccessResp(std::string_view kind, int64_t sizeBytes);
std::string EditMemorySuccessResp(std::string_view kind, int64_t sizeBytes);
std::string WriteMemoryContentTooLargeResp(int64_t sizeBytes);
std::string EditMemoryContentTooLargeResp(int64_t sizeBytes, std::string_view currentContent);

// ---- memory (the wiki memory)

std::string wikiMemoryTmpl(std::string_view block, const Value& data = {});
// WikiMemoryToolDesc states the core page's body limit: coreMemoryCharLimit, or 6000 when it is not
// positive.
std::string WikiMemoryToolDesc(int64_t coreMemoryCharLimit = 0);
std::string WikiMemoryAddFailedResp(std::string_view error);
std::string WikiMemoryReadFailedResp(std::string_view error);
std::string WikiMemoryPatchFailedResp(std::string_view error);
std::string WikiMemoryRemoveFailedResp(std::string_view error);
std::string WikiMemorySearchFailedResp(std::string_view error);
std::string WikiMemoryContentTooLargeResp(std::string_view path, int64_t count, int64_t softLimit,
                                          int64_t limit);
std::string WikiMemoryInvalidPathPrefixResp(std::string_view path,
                                            const std::vector<std::string>& allowedPrefixes);

// ---- project_insight

std::string projectInsightTmpl(std::string_view block, const Value& data = {});
std::string ProjectInsightReadFailedResp(std::string_view error);
std::string ProjectInsightUpdateFailedResp(std::string_view error);
std::string ProjectInsightRetryExceededResp(std::string_view action, int64_t maxRetries,
                                            std::string_view error);

// ---- skill: contentRisk is set when the security review of skills is available

std::string ManageSkillsToolDescWithRisk(bool contentRisk);
std::string ManageSkillsActionArgDescWithRisk(bool contentRisk);
std::string ManageSkillsNamesArgDesc();
std::string ManageSkillsPathArgDesc();
std::string ManageSkillsAckRiskArgDesc();
std::string ManageSkillsContentRiskResp(std::string_view reviewMessage);

// ---- timer_task

std::string TimerTaskToolDesc();
std::string TimerTaskActionArgDesc();
std::string TimerTaskTaskIDArgDesc();
std::string TimerTaskTitleArgDesc();
std::string TimerTaskScheduleArgDesc();
std::string TimerTaskEnabledArgDesc();
std::string TimerTaskPromptArgDesc();
std::string TimerTaskParseArgsFailedResp(std::string_view error);
std::string TimerTaskMissingActionResp();
std::string TimerTaskInvalidActionResp(std::string_view action);
std::string TimerTaskMissingTitleResp();
std::string TimerTaskMissingScheduleResp();
std::string TimerTaskMissingPromptResp();
std::string TimerTaskMissingTaskIDResp();
std::string TimerTaskUpdateNoFieldResp();
// TimerTaskAddSuccessResp: the hint, when given, replaces the fixed status sentence.
std::string TimerTaskAddSuccessResp(std::string_view name, std::string_view taskID, bool enabled,
                                    std::string_view hint);
std::string TimerTaskAddFailedResp(std::string_view error);
std::string TimerTaskListFailedResp(std::string_view error);
// TimerTaskUpdateSuccessResp adds the enabled line only when a value was given, and the hint line
// only when there is a hint.
std::string TimerTaskUpdateSuccessResp(std::string_view taskID, std::optional<bool> enabled,
                                       std::string_view hint);
std::string TimerTaskUpdateFailedResp(std::string_view error);
std::string TimerTaskDeleteSuccessResp(std::string_view taskID);
std::string TimerTaskDeleteFailedResp(std::string_view error);

// formatTaskList writes the task list the client answered with: a header with the counts, then
// each map entry numbered by its place in the list (an entry that is no map is skipped but
// counted, as not enabled). A field is read under its snake-case key first and its capitalised
// key second (name/Name, task_id/TaskID, ...), taking the first that holds a text (a boolean for
// enabled); the time is printed whatever it holds ("<nil>" when absent). Anything but a non-empty
// list gives "当前没有定时任务。". The text ends with an empty line and is not trimmed.
std::string formatTaskList(const Value& tasks);

}  // namespace adk::extagent::prompt
