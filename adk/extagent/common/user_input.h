// UserInput: the payload of one user turn as the client sends it and the session's stored
// "user.input" event carries it, with every record nested in it. Each record lists its JSON members
// once (Fields) and the record codec of base reads and writes them; the keys are the client's.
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

#include "adk/extagent/common/records.h"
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
  static constexpr std::string_view kRecordName = "CanvasImageRef";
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
  static constexpr std::string_view kRecordName = "CanvasMaskStroke";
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

  static constexpr std::string_view kRecordName = "CanvasImageEdit";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("operation", s.Operation);
    v("image", s.Image);
    v("instruction_blocks", s.InstructionBlocks, OmitEmpty);
    v("mask_strokes", s.MaskStrokes, OmitEmpty);
    v("aspect_ratio", s.AspectRatio, OmitEmpty);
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

  static constexpr std::string_view kRecordName = "PptxTemplate";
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
  static constexpr std::string_view kRecordName = "DocSelection";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("selector", s.Selector, OmitEmpty);
    v("tag_name", s.TagName, OmitEmpty);
    v("text", s.Text, OmitEmpty);
  }
};

// DocContext is the document or page the user is looking at.
struct DocContext {
  std::string URL;
  std::string Path;
  std::string Name;
  std::string MIMEType;
  std::vector<DocSelection> Selections;
  static constexpr std::string_view kRecordName = "DocContext";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL, OmitEmpty);
    v("path", s.Path, OmitEmpty);
    v("name", s.Name, OmitEmpty);
    v("mime_type", s.MIMEType, OmitEmpty);
    v("selections", s.Selections, OmitEmpty);
  }
};

struct VeloDocRef {
  std::string FileID;
  std::string LinkID;
  std::string DocType;
  std::string ActiveSheet;
  std::optional<int64_t> SlideIndex;
  std::optional<int64_t> SlideID;
  static constexpr std::string_view kRecordName = "VeloDocRef";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_id", s.FileID, OmitEmpty);
    v("link_id", s.LinkID, OmitEmpty);
    v("doc_type", s.DocType, OmitEmpty);
    v("active_sheet", s.ActiveSheet, OmitEmpty);
    v("slide_index", s.SlideIndex, OmitEmpty);
    v("slide_id", s.SlideID, OmitEmpty);
  }
};

// VeloDocsContext: the office documents the user refers to.
struct VeloDocsContext {
  std::vector<VeloDocRef> References;
  static constexpr std::string_view kRecordName = "VeloDocsContext";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("references", s.References, OmitEmpty);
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
  static constexpr std::string_view kRecordName = "VeloDocSelectionItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_id", s.FileID, OmitEmpty);
    v("link_id", s.LinkID, OmitEmpty);
    v("index", s.Index, OmitEmpty);
    v("doc_type", s.DocType, OmitEmpty);
    v("file_name", s.FileName, OmitEmpty);
    v("file_path", s.FilePath, OmitEmpty);
    v("selected_text", s.SelectedText, OmitEmpty);
    v("sheet", s.Sheet, OmitEmpty);
    v("range", s.Range, OmitEmpty);
    v("begin", s.Begin, OmitEmpty);
    v("end", s.End, OmitEmpty);
    v("block_ids", s.BlockIDs, OmitEmpty);
    v("slide_index", s.SlideIndex, OmitEmpty);
    v("slide_id", s.SlideID, OmitEmpty);
    v("shape_ids", s.ShapeIDs, OmitEmpty);
    v("text_begin", s.TextBegin, OmitEmpty);
    v("text_end", s.TextEnd, OmitEmpty);
    v("sheet_index", s.SheetIndex, OmitEmpty);
    v("view_id", s.ViewID, OmitEmpty);
    v("record_ids", s.RecordIDs, OmitEmpty);
    v("field_ids", s.FieldIDs, OmitEmpty);
    v("selection_type", s.SelectionType, OmitEmpty);
    v("row_from", s.RowFrom, OmitEmpty);
    v("row_to", s.RowTo, OmitEmpty);
    v("col_from", s.ColFrom, OmitEmpty);
    v("col_to", s.ColTo, OmitEmpty);
  }
};

// VeloDocsSelection: what the user selected in office documents.
struct VeloDocsSelection {
  std::vector<VeloDocSelectionItem> Selection;
  static constexpr std::string_view kRecordName = "VeloDocsSelection";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("selection", s.Selection, OmitEmpty);
  }
};

// WebpageEditSelection is an element selected in a web page being edited (camel-case keys).
struct WebpageEditSelection {
  std::string FilePath;
  std::string Selector;
  std::string TagName;
  std::string SelectedText;
  static constexpr std::string_view kRecordName = "WebpageEditSelection";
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
  static constexpr std::string_view kRecordName = "ZuvaDuruRef";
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
  static constexpr std::string_view kRecordName = "GroupChatMessage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sender_id", s.SenderID);
    v("name", s.Name);
    v("content", s.Content);
    v("time", s.Time);
    v("refs", s.Refs, OmitEmpty);
    v("refs_file_ids", s.RefsFileIDs, OmitEmpty);
    v("quote", s.Quote, OmitEmpty);
  }
};

struct AskQuestionSelection {
  std::string Question;
  JSONList<std::string> Selected;
  bool MultiSelect = false;
  static constexpr std::string_view kRecordName = "AskQuestionSelection";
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
  static constexpr std::string_view kRecordName = "AskQuestionAnswer";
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
  static constexpr std::string_view kRecordName = "ModeTransitionAnswer";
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
  static constexpr std::string_view kRecordName = "PlanReviewAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("plan_path", s.PlanPath, OmitEmpty);
  }
};

struct ConnectorInfo {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Kind;
  std::string Description;
  static constexpr std::string_view kRecordName = "ConnectorInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("type", s.Type);
    v("kind", s.Kind, OmitEmpty);
    v("description", s.Description);
  }
};

// ConnectorChanges: the connectors the user opened or closed.
struct ConnectorChanges {
  std::vector<ConnectorInfo> Open;
  std::vector<ConnectorInfo> Close;
  static constexpr std::string_view kRecordName = "ConnectorChanges";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("open", s.Open, OmitEmpty);
    v("close", s.Close, OmitEmpty);
  }
};

// BashApprovalAnswer is the user's answer to a shell-command approval card; Scope is "once" or "turn".
struct BashApprovalAnswer {
  bool Skipped = false;
  std::string AuthID;
  bool Granted = false;
  std::string Scope;
  static constexpr std::string_view kRecordName = "BashApprovalAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skipped", s.Skipped);
    v("auth_id", s.AuthID, OmitEmpty);
    v("granted", s.Granted);
    v("scope", s.Scope, OmitEmpty);
  }
};

// MemoryImportSources are the sources a memory-import run imports from.
struct MemoryImportSources {
  bool Cloud = false;
  bool Desktop = false;
  friend bool operator==(const MemoryImportSources&, const MemoryImportSources&) = default;
  static constexpr std::string_view kRecordName = "MemoryImportSources";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cloud", s.Cloud);
    v("desktop", s.Desktop);
  }
};

// NullableText is a text member that tells a null from an absent member.
struct NullableText {
  std::string Text;
  bool Null = false;     // sent as null
  bool Present = false;  // sent at all (null included)
  base::Error UnmarshalJSON(std::string_view raw);
  std::string MarshalJSON() const;
};

// EditedCanvasFile names a canvas file the user edited before the turn.
struct EditedCanvasFile {
  std::string FileRef;
  static constexpr std::string_view kRecordName = "EditedCanvasFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_ref", s.FileRef);
  }
};

// TurnFile is an entry of a turn's files as the server reads it (the entries are the client's).
struct TurnFile {
  std::string FileName;
  std::string Name;
  static constexpr std::string_view kRecordName = "TurnFile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_name", s.FileName, OmitEmpty);
    v("name", s.Name, OmitEmpty);
  }
};

// LegacyTurnText is the wrapper older clients put the turn's text in ({"UserInput":{"Text":…}}).
struct LegacyTurnText {
  std::string Text;
  static constexpr std::string_view kRecordName = "LegacyTurnText";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Text", s.Text, OmitEmpty);
  }
};

// UserInput is the payload of one user turn: the one record of a turn, from the client's run/start
// and run/steer to the agent. Its JSON form is the agent's; the members only the client's form
// carries (after bash_approval in the table) are read and kept but never written.
struct UserInput {
  std::optional<common::MemoryImportSources> MemoryImportSources;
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
  // The client's members.
  std::string RelatedText;
  std::string ExpertID;
  std::string Files;  // raw JSON
  std::vector<EditedCanvasFile> EditedCanvas;
  std::string CurrentDocument;  // raw JSON
  std::string VeloArgs;         // raw JSON
  std::string AppID;
  bool BrowserPluginEnabled = false;
  std::string DeprecatedGroupID;
  std::string IABContext;  // raw JSON
  std::string CanvasImageEditJSON;  // canvas_image_edit as the turn's JSON holds it (raw)
  NullableText ExpertIDSent;        // expert_id telling a null from an absent member
  std::vector<TurnFile> FileList;   // files, read
  std::string OutputMode;
  bool DisableQARecommend = false;
  std::string RequestFrom;
  std::string AgentTab;
  std::string PPTMode;
  int64_t FileNum = 0;
  std::vector<std::string> FileSuffix;
  std::optional<LegacyTurnText> Legacy;

  // Built, copied, moved and destroyed in user_input.cpp: inlined, the fifty members' code was
  // compiled again in every unit that passes a turn's input on.
  UserInput();
  UserInput(const UserInput&);
  UserInput(UserInput&&) noexcept;
  UserInput& operator=(const UserInput&);
  UserInput& operator=(UserInput&&) noexcept;
  ~UserInput();

  // BashApprovalInput is the view the desktop's approval check examines: a new input holding only
  // the text, the approval answer and the context records (canvas edit, template, documents and
  // selections, page selections); references and file ids are not part of it.
  UserInput BashApprovalInput() const;
  // NormalizedCurrentMode: "plan" when CurrentMode is exactly "plan", else "agent".
  AgentMode NormalizedCurrentMode() const;
  bool HasCanvasImageEdit() const { return CanvasImageEdit.has_value(); }
  // RuntimeGroupChatMessages are the channel messages as the runtime's group chat holds them: a
  // quoted message keeps its own fields but not what it quotes in turn.
  std::vector<GroupChatMessage> RuntimeGroupChatMessages() const;

  // AppendJSON writes the JSON form; MarshalJSON returns it.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const;
  // DecodeJSON reads the JSON form into a fresh record: members not given stay empty, unknown
  // members are ignored, a member of the wrong type fails and leaves the record as it was.
  base::Error DecodeJSON(std::string_view raw);

  // Decode errors name it as the server's wire record.
  static constexpr std::string_view kRecordName = "AgentInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("memory_import_sources", s.MemoryImportSources, OmitEmpty);
    v("compact", s.Compact, OmitEmpty);
    v("canvas_image_edit", s.CanvasImageEdit, OmitEmpty);
    v("pptx_template", s.PptxTemplate, OmitEmpty);
    v("doc_context", s.DocContext, OmitEmpty);
    v("velo_docs_context", s.VeloDocsContext, OmitEmpty);
    v("velo_docs_selection", s.VeloDocsSelection, OmitEmpty);
    v("webpage_edit_selections", s.WebpageEditSelections, OmitEmpty);
    v("with_echo_refs", s.ZuvaDuruRefs, OmitEmpty);
    v("text", s.Text);
    v("refs", s.Refs);
    v("file_ids", s.RefsFileID, OmitEmpty);
    v("client_ingress", s.ClientIngress, OmitEmpty);
    v("expect_model", s.ExpectModel, OmitEmpty);
    v("reasoning_effort", s.ReasoningEffort, OmitEmpty);
    v("custom_model", s.CustomModel, OmitEmpty);
    v("channel_name", s.ChannelName, OmitEmpty);
    v("channel_messages", s.ChannelMessages, OmitEmpty);
    v("ask_question", s.AskQuestion, OmitEmpty);
    v("mode_transition", s.ModeTransition, OmitEmpty);
    v("plan_review", s.PlanReview, OmitEmpty);
    v("current_mode", s.CurrentMode, OmitEmpty);
    v("connector_changes", s.ConnectorChanges, OmitEmpty);
    v("permission_mode", s.PermissionMode, OmitEmpty);
    v("bash_approval", s.BashApproval, OmitEmpty);
    using base::record::ReadOnly;
    v("related_text", s.RelatedText, ReadOnly);
    v("expert_id", s.ExpertID, ReadOnly);
    v("files", s.Files, Raw | ReadOnly);
    v("edited_canvas", s.EditedCanvas, ReadOnly);
    v("current_document", s.CurrentDocument, Raw | ReadOnly);
    v("velo_args", s.VeloArgs, Raw | ReadOnly);
    v("appid", s.AppID, ReadOnly);
    v("browser_plugin_enabled", s.BrowserPluginEnabled, ReadOnly);
    v("deprecated_group_id", s.DeprecatedGroupID, ReadOnly);
    v("iab_context", s.IABContext, Raw | ReadOnly);
    v("canvas_image_edit", s.CanvasImageEditJSON, Raw | ReadOnly);
    v("expert_id", s.ExpertIDSent, ReadOnly);
    v("files", s.FileList, ReadOnly);
    v("output_mode", s.OutputMode, ReadOnly);
    v("disable_qa_recommend", s.DisableQARecommend, ReadOnly);
    v("request_from", s.RequestFrom, ReadOnly);
    v("agent_tab", s.AgentTab, ReadOnly);
    v("ppt_mode", s.PPTMode, ReadOnly);
    v("file_num", s.FileNum, ReadOnly);
    v("file_suffix", s.FileSuffix, ReadOnly);
    v("UserInput", s.Legacy, ReadOnly);
  }
};

// DecodeUserInputLenient reads the JSON form into out as the peers' decoder does: a member of the
// wrong kind is left empty and the others are read. The error is the first such member of the
// agent's form (the client-only members count for nothing), or the text's syntax error.
base::Error DecodeUserInputLenient(std::string_view raw, UserInput& out);

// ResolveMemoryImportSources: the sources of a memory-import session. The first of the session's
// earlier turns (their user-input payloads, oldest first) that names its sources decides, so the
// first turn's choice holds for the session; otherwise the current turn's, else none.
common::MemoryImportSources ResolveMemoryImportSources(const std::vector<std::string>& historyInputs,
                                                       const UserInput& input);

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

// Turn is a user turn as the server took it in (run/start, run/steer): the input, decoded once, and
// the turn's JSON as the session stores it and clients see it echoed: the client's document with
// its keys in ascending order, empty when the request carried none.
struct Turn {
  UserInput Input;
  std::string JSON;
  // Mismatches are the members of the wrong kind, left empty in Input (each a
  // base::record::TypeMismatch): the server's readers that refused such a member still do.
  std::vector<base::Error> Mismatches;

  // MismatchAt: the mismatch of the member at exactly this path ("text", "ask_question.questions"),
  // or null; MismatchedUnder: it or anything inside it had the wrong kind.
  const base::record::TypeMismatch* MismatchAt(std::string_view path) const;
  bool MismatchedUnder(std::string_view path) const;
};
using TurnPtr = std::shared_ptr<const Turn>;

// DecodeTurn reads a turn from the client's agent_input (one JSON value; empty for none). The input
// is read as the peers read it, a member of the wrong kind left empty and listed in Mismatches: the
// caller decides which ones refuse the turn. A turn that is no object (nor absent or null) fails,
// as does text that is not JSON.
base::Result<TurnPtr> DecodeTurn(std::string_view agentInput);
// TurnOf is a turn made on the server's side, from its JSON form (a test, a compaction run).
TurnPtr TurnOf(UserInput in, std::string json);

namespace internal {
// TurnDecodes counts the turns DecodeTurn decoded: a test seam that shows a turn is read once.
int64_t TurnDecodes();
}  // namespace internal

}  // namespace adk::extagent::common
