// What an old tool result keeps when the history drops it to save prompt tokens: one reducer per
// family of tools. Command results keep where their complete output was saved, search and file
// results are cleared, image generation keeps its caption, timers and viewed images stay whole,
// and a tool no reducer names keeps only "success".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rer-over/ollmagent/llm/message.h"

namespace adk::internal::messagehistory::toolresponse {

namespace llm = rer_over::ollmagent::llm;

inline constexpr std::string_view ClearedText = "Old tool result content cleared";

struct ReduceContext {};

class ToolResponseReducer {
 public:
  virtual ~ToolResponseReducer() = default;
  virtual std::vector<std::string> ToolNames() const = 0;
  // ReduceHistory gives the reduced result, or nullopt to keep the message as it is.
  virtual std::optional<llm::Message> ReduceHistory(const ReduceContext& rc, const llm::Message& m) const = 0;
};

// The family; each is a shared stateless instance.
const ToolResponseReducer& BashReducer();             // "bash": persisted-file rule
const ToolResponseReducer& ExecuteJupyterReducer();   // "python_cell_exec": persisted-file rule
const ToolResponseReducer& SpeechToTextReducer();     // "speech_to_text": persisted-file rule
const ToolResponseReducer& FileToolReducer();         // "file", "write_file": cleared
const ToolResponseReducer& PipInstallReducer();       // "pip_install": cleared
const ToolResponseReducer& SearchReducer();           // "web", "search", "url_fetch", "image_search": cleared
const ToolResponseReducer& GenerateImageReducer();    // "generate_image": the caption, or cleared
const ToolResponseReducer& TimerTaskReducer();        // "timer_task": unchanged
const ToolResponseReducer& ViewImageReducer();        // "view_image": unchanged
const ToolResponseReducer& DefaultReducer();          // no names: "success"

// ParsePersistedFilePath finds the file a result says holds its complete output: after the last
// "字节）已保存至" up to "。", else after the last "完整输出已保存到文件" up to the line's end; "" when
// neither names one.
std::string ParsePersistedFilePath(std::string_view text);
// KeepFileWithPath is the cleared result with a reminder naming the file and how to read it.
llm::Message KeepFileWithPath(std::string_view path, const llm::Message& m);

}  // namespace adk::internal::messagehistory::toolresponse
