// The payloads of the conversation tools' cards, keys as the client reads them: the plan review,
// the question card, the mode switch, the delivery of files and a connector call's result. The live-preview cards' payloads
// are in preview_payloads.h, the to-do list's in shared_state.h.
#pragma once

#include <string>
#include <vector>

#include "adk/extagent/common/records.h"

namespace adk::extagent::common {

// ConnectorToolResultEndPayload ends a "c_connector_tool_result" card: the call it answers and the
// text the model read.
struct ConnectorToolResultEndPayload {
  std::string ToolCallID;
  std::string ToolResponse;
  bool OK = false;
  std::string Detail;
  static constexpr std::string_view kRecordName = "ConnectorToolResultEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tool_call_id", s.ToolCallID, OmitEmpty);
    v("tool_response", s.ToolResponse, OmitEmpty);
    v("ok", s.OK);
    v("detail", s.Detail);
  }
};

// PlanReviewPayload starts a "c_plan_review" card.
struct PlanReviewPayload {
  std::string Name;
  std::string Overview;
  std::string PlanPath;
  static constexpr std::string_view kRecordName = "PlanReviewPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("overview", s.Overview);
    v("plan_path", s.PlanPath);
  }
};

// AskUserQuestionOption is one choice of a question.
struct AskUserQuestionOption {
  std::string Label;
  std::string Description;
  friend bool operator==(const AskUserQuestionOption&, const AskUserQuestionOption&) = default;
  static constexpr std::string_view kRecordName = "AskUserQuestionOption";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("label", s.Label);
    v("description", s.Description);
  }
};

// AskUserQuestion is one question of a question card.
struct AskUserQuestion {
  std::string Question;
  std::vector<AskUserQuestionOption> Options;
  bool MultiSelect = false;
  static constexpr std::string_view kRecordName = "AskUserQuestion";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("question", s.Question);
    v("options", s.Options);
    v("multi_select", s.MultiSelect);
  }
};

// AskUserQuestionPayload starts a "c_ask_user_question" card.
struct AskUserQuestionPayload {
  std::string Header;
  std::vector<AskUserQuestion> Questions;
  static constexpr std::string_view kRecordName = "AskUserQuestionPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("header", s.Header);
    v("questions", s.Questions);
  }
};

// SwitchModePayload starts a "c_switch_mode" card.
struct SwitchModePayload {
  std::string TargetMode;
  std::string Reason;
  static constexpr std::string_view kRecordName = "SwitchModePayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("target_mode", s.TargetMode);
    v("reason", s.Reason);
  }
};

// ShareFileResult is the outcome of one file handed to the user.
struct ShareFileResult {
  std::string FileName;
  std::string FileID;
  std::string URL;
  std::string Path;
  std::string Status;  // "success" or "failed"
  std::string Err;
  friend bool operator==(const ShareFileResult&, const ShareFileResult&) = default;
  static constexpr std::string_view kRecordName = "ShareFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_name", s.FileName, OmitEmpty);
    v("file_id", s.FileID, OmitEmpty);
    v("url", s.URL, OmitEmpty);
    v("path", s.Path);
    v("status", s.Status);
    v("err", s.Err, OmitEmpty);
  }
};

// ShareFileStartPayload starts a "c_share_file" card.
struct ShareFileStartPayload {
  std::string DeliveryMode;  // "cloud_doc", or empty for the chat channel
  std::vector<std::string> Paths;
  std::string Message;
  static constexpr std::string_view kRecordName = "ShareFileStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("delivery_mode", s.DeliveryMode, OmitEmpty);
    v("paths", s.Paths);
    v("message", s.Message, OmitEmpty);
  }
};

// ShareFileEndPayload ends a "c_share_file" card.
struct ShareFileEndPayload {
  std::string Err;
  std::vector<ShareFileResult> Results;
  static constexpr std::string_view kRecordName = "ShareFileEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err, OmitEmpty);
    v("results", s.Results, OmitEmpty);
  }
};

}  // namespace adk::extagent::common
