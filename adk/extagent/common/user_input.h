// UserInput: the payload of one user turn as the client sends it and the session's stored
// "user.input" event carries it, with every record nested in it. Each record lists its JSON members
// once (Fields) and the codec of record_json.h reads and writes them through base/json; the keys
// are the client's, the ones the server's AgentInput and its nested records use too.
//
//   common::UserInput in;
//   if (auto err = in.DecodeJSON(stored)) return err;
//   std::string again = in.MarshalJSON();   // the same bytes for a canonically written input
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/json_fields.h"
#include "base/error.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace adk::extagent::common {

// AgentMode is the mode of a turn: "agent" or "plan".
using AgentMode = std::string;
inline constexpr std::string_view AgentModeAgent = "agent";
inline constexpr std::string_view AgentModePlan = "plan";

struct CanvasImageRef {
  std::string Ref;
  int64_t Width = 0;
  int64_t Height = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ref", s.Ref);
    v("width", s.Width);
    v("height", s.Height);
  }
};

struct CanvasMaskStroke {
  JSONList<JSONList<int64_t>> Points;  // one inner list per point
  int64_t Width = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("points", s.Points);
    v("width", s.Width);
  }
};

// CanvasImageEdit is an edit the user drew on an image in the canvas.
struct CanvasImageEdit {
  std::string Operation;
  CanvasImageRef Image;
  std::string InstructionBlocks;
  std::vector<CanvasMaskStroke> MaskStrokes;
  std::string AspectRatio;

  // Complete: the edit can be carried out (an operation and an image reference that are not
  // blank, and a positive width and height).
  bool Complete() const;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("operation", s.Operation);
    v("image", s.Image);
    v("instruction_blocks", s.InstructionBlocks, Omit);
    v("mask_strokes", s.MaskStrokes, Omit);
    v("aspect_ratio", s.AspectRatio, Omit);
  }
};
// Complete of an edit that may be absent.
bool Complete(const CanvasImageEdit* edit);

// PptxTemplate is the presentation template chosen for a turn (source "official" or "user").
struct PptxTemplate {
  std::string Source;
  std::string ThemeID;
  std::string ThemeName;
  std::string ThumbURL;

  // Valid: the template can be fetched safely (a known source, a theme id that is one plain path
  // segment).
  bool Valid() const;
  // Workspace paths of the template, relative and joined with "/".
  std::string Dir() const;
  std::string SourcePath() const;
  std::string ScreenshotPath(int page) const;
  std::string PageTypesPath() const;
  std::string RawDir() const;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("theme_id", s.ThemeID);
    v("theme_name", s.ThemeName);
    v("thumb_url", s.ThumbURL);
  }
};

struct DocSelection {
  std::string Selector;
  std::string TagName;
  std::string Text;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("selector", s.Selector, Omit);
    v("tag_name", s.TagName, Omit);
    v("text", s.Text, Omit);
  }
};

// DocContext is the document or page the user is looking at.
struct DocContext {
  std::string URL;
  std::string Path;
  std::string Name;
  std::string MIMEType;
  std::vector<DocSelection> Selections;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL, Omit);
    v("path", s.Path, Omit);
    v("name", s.Name, Omit);
    v("mime_type", s.MIMEType, Omit);
    v("selections", s.Selections, Omit);
  }
};

struct VeloDocRef {
  std::string FileID;
  std::string LinkID;
  std::string DocType;
  std::string ActiveSheet;
  std::optional<int64_t> SlideIndex;
  std::optional<int64_t> SlideID;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_id", s.FileID, Omit);
    v("link_id", s.LinkID, Omit);
    v("doc_type", s.DocType, Omit);
    v("active_sheet", s.ActiveSheet, Omit);
    v("slide_index", s.SlideIndex, Omit);
    v("slide_id", s.SlideID, Omit);
  }
};

// VeloDocsContext: the office documents the user refers to.
struct VeloDocsContext {
  std::vector<VeloDocRef> References;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("references", s.References, Omit);
  }
};

// VeloDocSelectionItem is one selection in an office document; every member is left out when
// empty or absent.
struct VeloDocSelectionItem {
  std::string FileID;
  std::string LinkID;
  int64_t Index = 0;
  std::string DocType;
  std::string FileName;
  std::string FilePath;
  std::string SelectedText;
  std::string Sheet;
  std::string Range;
  std::optional<int64_t> Begin;
  std::optional<int64_t> End;
  std::vector<std::string> BlockIDs;
  std::optional<int64_t> SlideIndex;
  std::optional<int64_t> SlideID;
  std::vector<int64_t> ShapeIDs;
  std::optional<int64_t> TextBegin;
  std::optional<int64_t> TextEnd;
  std::optional<int64_t> SheetIndex;
  std::string ViewID;
  std::vector<std::string> RecordIDs;
  std::vector<std::string> FieldIDs;
  std::string SelectionType;
  std::optional<int64_t> RowFrom;
  std::optional<int64_t> RowTo;
  std::optional<int64_t> ColFrom;
  std::optional<int64_t> ColTo;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_id", s.FileID, Omit);
    v("link_id", s.LinkID, Omit);
    v("index", s.Index, Omit);
    v("doc_type", s.DocType, Omit);
    v("file_name", s.FileName, Omit);
    v("file_path", s.FilePath, Omit);
    v("selected_text", s.SelectedText, Omit);
    v("sheet", s.Sheet, Omit);
    v("range", s.Range, Omit);
    v("begin", s.Begin, Omit);
    v("end", s.End, Omit);
    v("block_ids", s.BlockIDs, Omit);
    v("slide_index", s.SlideIndex, Omit);
    v("slide_id", s.SlideID, Omit);
    v("shape_ids", s.ShapeIDs, Omit);
    v("text_begin", s.TextBegin, Omit);
    v("text_end", s.TextEnd, Omit);
    v("sheet_index", s.SheetIndex, Omit);
    v("view_id", s.ViewID, Omit);
    v("record_ids", s.RecordIDs, Omit);
    v("field_ids", s.FieldIDs, Omit);
    v("selection_type", s.SelectionType, Omit);
    v("row_from", s.RowFrom, Omit);
    v("row_to", s.RowTo, Omit);
    v("col_from", s.ColFrom, Omit);
    v("col_to", s.ColTo, Omit);
  }
};

// VeloDocsSelection: what the user selected in office documents.
struct VeloDocsSelection {
  std::vector<VeloDocSelectionItem> Selection;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("selection", s.Selection, Omit);
  }
};

// WebpageEditSelection is an element selected in a web page being edited (camel-case keys).
struct WebpageEditSelection {
  std::string FilePath;
  std::string Selector;
  std::string TagName;
  std::string SelectedText;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("filePath", s.FilePath);
    v("selector", s.Selector);
    v("tagName", s.TagName);
    v("selectedText", s.SelectedText);
  }
};

// ZuvaDuruRef is a typed reference the client attaches to a turn.
struct ZuvaDuruRef {
  std::string Type;
  std::string ID;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("id", s.ID);
  }
};

// GroupChatMessage is one message of a group chat; Quote is the message it quotes.
struct GroupChatMessage {
  std::string SenderID;
  std::string Name;
  std::string Content;
  std::string Time;
  std::vector<std::string> Refs;
  std::vector<std::string> RefsFileIDs;
  std::shared_ptr<const GroupChatMessage> Quote;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sender_id", s.SenderID);
    v("name", s.Name);
    v("content", s.Content);
    v("time", s.Time);
    v("refs", s.Refs, Omit);
    v("refs_file_ids", s.RefsFileIDs, Omit);
    v("quote", s.Quote, Omit);
  }
};

struct AskQuestionSelection {
  std::string Question;
  JSONList<std::string> Selected;
  bool MultiSelect = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("question", s.Question);
    v("selected", s.Selected);
    v("multiSelect", s.MultiSelect);
  }
};

// AskQuestionAnswer: the answers to a question card.
struct AskQuestionAnswer {
  bool Skipped = false;
  std::string Header;
  JSONList<AskQuestionSelection> Questions;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skipped", s.Skipped);
    v("header", s.Header);
    v("questions", s.Questions);
  }
};

// ModeTransitionAnswer: the answer to a proposed mode switch.
struct ModeTransitionAnswer {
  bool Agreed = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agreed", s.Agreed);
  }
};

// PlanReviewAction is "build" or "modify".
using PlanReviewAction = std::string;

// PlanReviewAnswer: the user's verdict on a plan.
struct PlanReviewAnswer {
  PlanReviewAction Action;
  std::string PlanPath;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("plan_path", s.PlanPath, Omit);
  }
};

struct ConnectorInfo {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Kind;
  std::string Description;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("type", s.Type);
    v("kind", s.Kind, Omit);
    v("description", s.Description);
  }
};

// ConnectorChanges: the connectors the user opened or closed.
struct ConnectorChanges {
  std::vector<ConnectorInfo> Open;
  std::vector<ConnectorInfo> Close;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("open", s.Open, Omit);
    v("close", s.Close, Omit);
  }
};

// BashApprovalAnswer is the user's answer to a shell-command approval card; Scope is "once" or "turn".
struct BashApprovalAnswer {
  bool Skipped = false;
  std::string AuthID;
  bool Granted = false;
  std::string Scope;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skipped", s.Skipped);
    v("auth_id", s.AuthID, Omit);
    v("granted", s.Granted);
    v("scope", s.Scope, Omit);
  }
};

// UserInput is the payload of one user turn.
struct UserInput {
  bool Compact = false;
  std::optional<common::CanvasImageEdit> CanvasImageEdit;
  std::optional<common::PptxTemplate> PptxTemplate;
  std::optional<common::DocContext> DocContext;
  std::optional<common::VeloDocsContext> VeloDocsContext;
  std::optional<common::VeloDocsSelection> VeloDocsSelection;
  std::vector<WebpageEditSelection> WebpageEditSelections;
  std::vector<ZuvaDuruRef> ZuvaDuruRefs;
  std::string Text;
  JSONList<std::string> Refs;
  std::vector<std::string> RefsFileID;
  std::string ClientIngress;  // "im" marks a turn from instant messaging
  std::string ExpectModel;
  std::string ReasoningEffort;
  std::optional<rer_over::ollmagent::modelkit::CustomModel> CustomModel;
  std::string ChannelName;
  std::vector<GroupChatMessage> ChannelMessages;  // the last one triggered the turn
  std::optional<AskQuestionAnswer> AskQuestion;
  std::optional<ModeTransitionAnswer> ModeTransition;
  std::optional<PlanReviewAnswer> PlanReview;
  AgentMode CurrentMode;
  std::optional<common::ConnectorChanges> ConnectorChanges;
  std::string PermissionMode;
  std::optional<BashApprovalAnswer> BashApproval;

  // BashApprovalInput is the view the bash-approval check examines: the input itself.
  const UserInput& BashApprovalInput() const { return *this; }
  // NormalizedCurrentMode: "plan" when CurrentMode is exactly "plan", else "agent".
  AgentMode NormalizedCurrentMode() const;

  // AppendJSON writes the JSON form; MarshalJSON returns it.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const;
  // DecodeJSON reads the JSON form into a fresh record: members not given stay empty, unknown
  // members are ignored, a member of the wrong type fails and leaves the record as it was.
  base::Error DecodeJSON(std::string_view raw);

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("compact", s.Compact, Omit);
    v("canvas_image_edit", s.CanvasImageEdit, Omit);
    v("pptx_template", s.PptxTemplate, Omit);
    v("doc_context", s.DocContext, Omit);
    v("velo_docs_context", s.VeloDocsContext, Omit);
    v("velo_docs_selection", s.VeloDocsSelection, Omit);
    v("webpage_edit_selections", s.WebpageEditSelections, Omit);
    v("with_echo_refs", s.ZuvaDuruRefs, Omit);
    v("text", s.Text);
    v("refs", s.Refs);
    v("file_ids", s.RefsFileID, Omit);
    v("client_ingress", s.ClientIngress, Omit);
    v("expect_model", s.ExpectModel, Omit);
    v("reasoning_effort", s.ReasoningEffort, Omit);
    v("custom_model", s.CustomModel, Omit);
    v("channel_name", s.ChannelName, Omit);
    v("channel_messages", s.ChannelMessages, Omit);
    v("ask_question", s.AskQuestion, Omit);
    v("mode_transition", s.ModeTransition, Omit);
    v("plan_review", s.PlanReview, Omit);
    v("current_mode", s.CurrentMode, Omit);
    v("connector_changes", s.ConnectorChanges, Omit);
    v("permission_mode", s.PermissionMode, Omit);
    v("bash_approval", s.BashApproval, Omit);
  }
};

// NormalizeAgentMode: "plan" for exactly "plan", else "agent".
AgentMode NormalizeAgentMode(std::string_view mode);

// SimpleUser names a user of the cloud drive.
struct SimpleUser {
  std::string ID;
  std::string Name;
};

// CloudDocMeta is the metadata of one cloud document a turn refers to (by its file id), resolved
// by the caller from the drive; Error is set instead when resolving failed. Names and users are
// other people's texts.
struct CloudDocMeta {
  std::string FileID;
  std::string Name;
  std::string DriveID;
  std::string LinkURL;
  std::string Size;
  std::string Ctime;
  std::string Mtime;
  SimpleUser CreatedBy;
  SimpleUser ModifiedBy;
  std::string Error;
};

}  // namespace adk::extagent::common
