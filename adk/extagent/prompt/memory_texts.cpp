#include "adk/extagent/prompt/memory_texts.h"

#include "adk/extagent/prompt/template.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::prompt {

namespace {

using memMap = Value::Map;

std::string renderAssetFile(std::string_view file, std::string_view block, const Value& data) {
  return ShippedTemplate(file).RenderWithDefine(block, data);
}
std::string renderSkillsText(std::string_view block, const Value& data = {}) {
  return renderAssetFile("tools/manage_skills.tmpl", block, data);
}
std::string renderTimerText(std::string_view block, const Value& data = {}) {
  return renderAssetFile("tools/timer_task.tmpl", block, data);
}

// memoryUsage gives the usage figures of a memory of sizeBytes.
memMap memoryUsage(int64_t sizeBytes) {
  double kb = double(sizeBytes) / 1024;
  return {{"memory_limit", MemoryLimitKB},
          {"current_size", base::FormatFloat(kb, 'f', 1)},
          {"remaining", base::FormatFloat(double(MemoryLimitKB) - kb, 'f', 1)}};
}

// ---- the task list

// taskText is the first of the keys whose value is a text, else "".
std::string taskText(const Value::Map& m, std::string_view snake, std::string_view capital) {
  for (auto key : {snake, capital})
    if (auto it = m.find(key); it != m.end())
      if (auto s = it->second.String()) return *s;
  return "";
}

bool taskEnabled(const Value::Map& m) {
  for (std::string_view key : {"enabled", "Enabled"})
    if (auto it = m.find(key); it != m.end())
      if (auto b = it->second.Bool()) return *b;
  return false;
}

// printTaskValue prints a value in the default form of the client's decoded JSON.
void printTaskValue(const Value& v, std::string& out) { PrintValue(v, out, "<nil>"); }

// taskTime is the value under the first time key present, whatever it holds.
std::string taskTime(const Value::Map& m) {
  std::string out;
  for (std::string_view key : {"time", "Time"}) {
    if (auto it = m.find(key); it != m.end()) {
      printTaskValue(it->second, out);
      return out;
    }
  }
  printTaskValue(Value(), out);
  return out;
}

}  // namespace

// ---- the older memory tools

std::string memoryTmpl(std::string_view block, const Value& data) {
  return renderAssetFile("tools/memory.tmpl", block, data);
}
std::string WriteMemorySuccessResp(std::string_view kind, int64_t sizeBytes) {
  memMap data = memoryUsage(sizeBytes);
  data["kind"] = kind;
  return memoryTmpl("write_memory_success", std::move(data));
}
std::string EditMemorySuccessResp(std::string_view kind, int64_t sizeBytes) {
  memMap data = memoryUsage(sizeBytes);
  data["kind"] = kind;
  return memoryTmpl("edit_memory_success", std::move(data));
}
std::string WriteMemoryContentTooLargeResp(int64_t sizeBytes) {
  memMap data = memoryUsage(sizeBytes);
  data.erase("remaining");
  return memoryTmpl("write_memory_content_too_large", std::move(data));
}
std::string EditMemoryContentTooLargeResp(int64_t sizeBytes, std::string_view currentContent) {
  memMap data = memoryUsage(sizeBytes);
  data.erase("remaining");
  data["current_content"] = currentContent;
  return memoryTmpl("edit_memory_content_too_large", std::move(data));
}

// ---- memory (the wiki memory)

std::string wikiMemoryTmpl(std::string_view block, const Value& data) {
  return renderAssetFile("tools/wiki_memory.tmpl", block, data);
}
std::string WikiMemoryToolDesc(int64_t coreMemoryCharLimit) {
  return wikiMemoryTmpl("wiki_memory_description", memMap{{"CoreMemoryCharLimit", coreMemoryCharLimit}});
}
std::string WikiMemoryAddFailedResp(std::string_view error) {
  return wikiMemoryTmpl("wiki_memory_add_failed", memMap{{"error", error}});
}
std::string WikiMemoryReadFailedResp(std::string_view error) {
  return wikiMemoryTmpl("wiki_memory_read_failed", memMap{{"error", error}});
}
std::string WikiMemoryPatchFailedResp(std::string_view error) {
  return wikiMemoryTmpl("wiki_memory_patch_failed", memMap{{"error", error}});
}
std::string WikiMemoryRemoveFailedResp(std::string_view error) {
  return wikiMemoryTmpl("wiki_memory_remove_failed", memMap{{"error", error}});
}
std::string WikiMemorySearchFailedResp(std::string_view error) {
  return wikiMemoryTmpl("wiki_memory_search_failed", memMap{{"error", error}});
}
std::string WikiMemoryContentTooLargeResp(std::string_view path, int64_t count, int64_t softLimit,
                                          int64_t limit) {
  return wikiMemoryTmpl("wiki_memory_content_too_large", memMap{{"path", path},
                                                                {"count", count},
                                                                {"softLimit", softLimit},
                                                                {"limit", limit},
                                                                {"excess", count - limit}});
}
std::string WikiMemoryInvalidPathPrefixResp(std::string_view path,
                                            const std::vector<std::string>& allowedPrefixes) {
  return wikiMemoryTmpl("wiki_memory_invalid_path_prefix",
                        memMap{{"path", path}, {"allowedPrefixes", base::Join(allowedPrefixes, " ")}});
}

// ---- project_insight

std::string projectInsightTmpl(std::string_view block, const Value& data) {
  return renderAssetFile("tools/project_insight.tmpl", block, data);
}
std::string ProjectInsightReadFailedResp(std::string_view error) {
  return projectInsightTmpl("project_insight_read_failed", memMap{{"error", error}});
}
std::string ProjectInsightUpdateFailedResp(std::string_view error) {
  return projectInsightTmpl("project_insight_update_failed", memMap{{"error", error}});
}
std::string ProjectInsightRetryExceededResp(std::string_view action, int64_t maxRetries,
                                            std::string_view error) {
  return projectInsightTmpl("project_insight_retry_exceeded",
                            memMap{{"action", action}, {"maxRetries", maxRetries}, {"error", error}});
}

// ---- skill

std::string ManageSkillsToolDescWithRisk(bool contentRisk) {
  return renderSkillsText("description", memMap{{"contentRisk", contentRisk}});
}
std::string ManageSkillsActionArgDescWithRisk(bool contentRisk) {
  return renderSkillsText("action_arg", memMap{{"contentRisk", contentRisk}});
}
std::string ManageSkillsNamesArgDesc() { return renderSkillsText("names_arg"); }
std::string ManageSkillsPathArgDesc() { return renderSkillsText("path_arg"); }
std::string ManageSkillsAckRiskArgDesc() { return renderSkillsText("acknowledge_risk_arg"); }
std::string ManageSkillsContentRiskResp(std::string_view reviewMessage) {
  return renderSkillsText("content_risk", memMap{{"error", reviewMessage}});
}

// ---- timer_task

std::string TimerTaskToolDesc() { return renderTimerText("description"); }
std::string TimerTaskActionArgDesc() { return renderTimerText("action_arg"); }
std::string TimerTaskTaskIDArgDesc() { return renderTimerText("task_id_arg"); }
std::string TimerTaskTitleArgDesc() { return renderTimerText("title_arg"); }
std::string TimerTaskScheduleArgDesc() { return renderTimerText("schedule_arg"); }
std::string TimerTaskEnabledArgDesc() { return renderTimerText("enabled_arg"); }
std::string TimerTaskPromptArgDesc() { return renderTimerText("prompt_arg"); }
std::string TimerTaskParseArgsFailedResp(std::string_view error) {
  return renderTimerText("parse_args_failed", memMap{{"error", error}});
}
std::string TimerTaskMissingActionResp() { return renderTimerText("missing_action"); }
std::string TimerTaskInvalidActionResp(std::string_view action) {
  return renderTimerText("invalid_action", memMap{{"action", action}});
}
std::string TimerTaskMissingTitleResp() { return renderTimerText("missing_title"); }
std::string TimerTaskMissingScheduleResp() { return renderTimerText("missing_schedule"); }
std::string TimerTaskMissingPromptResp() { return renderTimerText("missing_prompt"); }
std::string TimerTaskMissingTaskIDResp() { return renderTimerText("missing_task_id"); }
std::string TimerTaskUpdateNoFieldResp() { return renderTimerText("update_no_field"); }
std::string TimerTaskAddSuccessResp(std::string_view name, std::string_view taskID, bool enabled,
                                    std::string_view hint) {
  return renderTimerText("add_success",
                         memMap{{"name", name}, {"task_id", taskID}, {"enabled", enabled}, {"hint", hint}});
}
std::string TimerTaskAddFailedResp(std::string_view error) {
  return renderTimerText("add_failed", memMap{{"error", error}});
}
std::string TimerTaskListFailedResp(std::string_view error) {
  return renderTimerText("list_failed", memMap{{"error", error}});
}
std::string TimerTaskUpdateSuccessResp(std::string_view taskID, std::optional<bool> enabled,
                                       std::string_view hint) {
  return renderTimerText("update_success", memMap{{"task_id", taskID},
                                                  {"enabled_set", enabled.has_value()},
                                                  {"enabled", enabled.value_or(false)},
                                                  {"hint", hint}});
}
std::string TimerTaskUpdateFailedResp(std::string_view error) {
  return renderTimerText("update_failed", memMap{{"error", error}});
}
std::string TimerTaskDeleteSuccessResp(std::string_view taskID) {
  return renderTimerText("delete_success", memMap{{"task_id", taskID}});
}
std::string TimerTaskDeleteFailedResp(std::string_view error) {
  return renderTimerText("delete_failed", memMap{{"error", error}});
}

std::string formatTaskList(const Value& tasks) {
  const Value::List* list = tasks.AsList();
  if (!list || list->empty()) return "当前没有定时任务。";

  int64_t enabled = 0;
  for (const auto& t : *list)
    if (auto m = t.AsMap(); m && taskEnabled(*m)) enabled++;
  const int64_t total = int64_t(list->size());

  std::string out = base::Sprintf("当前共有 %d 个定时任务：\n", total);
  out += base::Sprintf("- 已启用: %d 个\n", enabled);
  out += base::Sprintf("- 未启用: %d 个\n\n", total - enabled);
  for (size_t i = 0; i < list->size(); i++) {
    const Value::Map* m = (*list)[i].AsMap();
    if (!m) continue;  // counted above, not listed; the numbers keep the list's positions
    out += base::Sprintf("%d. 「%s」\n", int64_t(i + 1), taskText(*m, "name", "Name"));
    out += base::Sprintf("   - 任务ID: %s\n", taskText(*m, "task_id", "TaskID"));
    out += base::Sprintf("   - 调度类型: %s\n", taskText(*m, "schedule_type", "ScheduleType"));
    out += base::Sprintf("   - 执行时间: %s\n", taskTime(*m));
    if (auto prompt = taskText(*m, "prompt", "Prompt"); !prompt.empty())
      out += base::Sprintf("   - 执行内容: %s\n", prompt);
    out += taskEnabled(*m) ? "   - 启用状态: 已启用\n" : "   - 启用状态: 未启用\n";
    if (auto next = taskText(*m, "next_run_time", "NextRunTime"); !next.empty())
      out += base::Sprintf("   - 下次执行: %s\n", next);
    out += '\n';
  }
  return out;
}

}  // namespace adk::extagent::prompt
