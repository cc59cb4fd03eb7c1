// The start and end payloads of the live tool-call cards: the stream callback opens a card while a
// call's arguments stream in, the tool that executes the call closes it with its outcome (or a
// model retry closes it with only Err set). Keys as the client reads them.
#pragma once

#include <string>
#include <vector>

#include "adk/extagent/common/records.h"

namespace adk::extagent::common {

// WriteFileStartPayload starts a "c_write_file" card.
struct WriteFileStartPayload {
  std::string Path;
  std::string Mode;  // the file action: "write" or "append"
  std::string Brief;
  static constexpr std::string_view kRecordName = "WriteFileStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("mode", s.Mode, OmitEmpty);
    v("brief", s.Brief, OmitEmpty);
  }
};

// WriteFileEndPayload ends a "c_write_file" card.
struct WriteFileEndPayload {
  std::string ToolResponse;
  std::string Err;
  std::string Path;
  std::string Mode;
  std::string Brief;
  int64_t TotalChars = 0;
  std::string Content;
  static constexpr std::string_view kRecordName = "WriteFileEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tool_response", s.ToolResponse, OmitEmpty);
    v("err", s.Err, OmitEmpty);
    v("path", s.Path);
    v("mode", s.Mode, OmitEmpty);
    v("brief", s.Brief, OmitEmpty);
    v("total_chars", s.TotalChars);
    v("content", s.Content, OmitEmpty);
  }
};

// ExecuteCodeArguments are the Python tool's arguments.
struct ExecuteCodeArguments {
  std::string Code;
  std::string Brief;
  static constexpr std::string_view kRecordName = "ExecuteCodeArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("brief", s.Brief);
  }
};

// ExecuteCodeEndPayload ends a "c_execute_code" card.
struct ExecuteCodeEndPayload {
  ExecuteCodeArguments Arguments;
  std::string Err;
  std::string Output;
  std::vector<std::string> Images;
  std::string PersistedFilePath;
  static constexpr std::string_view kRecordName = "ExecuteCodeEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("arguments", s.Arguments);
    v("err", s.Err, OmitEmpty);
    v("output", s.Output);
    v("images", s.Images, OmitEmpty);
    v("persisted_file_path", s.PersistedFilePath, OmitEmpty);
  }
};

// WikiSearchHit is one page a wiki search found.
struct WikiSearchHit {
  std::string Path;
  std::string Title;
  std::string Summary;
  static constexpr std::string_view kRecordName = "WikiSearchHit";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("title", s.Title);
    v("summary", s.Summary);
  }
};

// WikiMemoryEndPayload ends a "c_wiki_memory" card; Hits is written null when nobody set it.
struct WikiMemoryEndPayload {
  std::string Err;
  std::string Content;
  std::string OldText;
  JSONList<WikiSearchHit> Hits;
  static constexpr std::string_view kRecordName = "WikiMemoryEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err, OmitEmpty);
    v("content", s.Content, OmitEmpty);
    v("old_text", s.OldText, OmitEmpty);
    v("hits", s.Hits);
  }
};

// GetMemoryEndPayload ends a "c_get_memory" card.
struct GetMemoryEndPayload {
  std::string Err;
  std::string Kind;
  std::string Content;
  static constexpr std::string_view kRecordName = "GetMemoryEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err, OmitEmpty);
    v("kind", s.Kind);
    v("content", s.Content, OmitEmpty);
  }
};

// EditMemoryEndPayload and WriteMemoryEndPayload end the "c_edit_memory" and "c_write_memory"
// cards.
struct EditMemoryEndPayload {
  std::string Err;
  std::string Kind;
  static constexpr std::string_view kRecordName = "EditMemoryEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("kind", s.Kind);
  }
};
struct WriteMemoryEndPayload {
  std::string Err;
  std::string Kind;
  static constexpr std::string_view kRecordName = "WriteMemoryEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("kind", s.Kind);
  }
};

// CreatePlanStartPayload starts a "c_create_plan" card.
struct CreatePlanStartPayload {
  std::string Action;
  std::string PlanPath;
  static constexpr std::string_view kRecordName = "CreatePlanStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("plan_path", s.PlanPath);
  }
};

// CreatePlanEndPayload ends a "c_create_plan" card.
struct CreatePlanEndPayload {
  std::string Err;
  std::string Action;
  std::string PlanPath;
  int64_t TotalChars = 0;
  std::string Content;
  static constexpr std::string_view kRecordName = "CreatePlanEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err, OmitEmpty);
    v("action", s.Action, OmitEmpty);
    v("plan_path", s.PlanPath, OmitEmpty);
    v("total_chars", s.TotalChars);
    v("content", s.Content, OmitEmpty);
  }
};

// RenderWidgetEndPayload ends a "c_widget" card.
struct RenderWidgetEndPayload {
  std::string Err;
  std::string Name;
  std::string Code;
  static constexpr std::string_view kRecordName = "RenderWidgetEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err, OmitEmpty);
    v("name", s.Name, OmitEmpty);
    v("code", s.Code, OmitEmpty);
  }
};

}  // namespace adk::extagent::common
