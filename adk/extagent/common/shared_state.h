// The per-agent shared state and the user-input payload of one turn, in the least form the
// routines of this package read: the fields they use, nothing more. The full records (every field
// of the state, every key of the payload and its codec) grow here as their users arrive.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace adk::extagent::common {

// PermissionMode: "default" (commands in the sandbox, writes limited to the writable roots) or
// "full_access".
using PermissionMode = std::string;
inline constexpr std::string_view PermissionModeDefault = "default";
inline constexpr std::string_view PermissionModeFullAccess = "full_access";

// TurnGrant: the user allowed execution for the rest of this turn.
struct TurnGrant {
  bool Granted = false;
};

// SharedState is the mutable state of one agent instance.
class SharedState {
 public:
  // EffectivePermissionMode is the mode in force for the agent.
  PermissionMode EffectivePermissionMode;
  // TurnGrant is absent until the first grant.
  std::shared_ptr<common::TurnGrant> TurnGrant;

  // TryMarkImageEditEmitted reports whether the results of the task may be shown now: true the
  // first time for a task id (and always for an empty one), false afterwards. An absent state
  // (called through a null pointer by the free function below) always answers true.
  bool TryMarkImageEditEmitted(const std::string& taskID);

 private:
  std::mutex imageEditEmittedMu_;
  std::optional<std::set<std::string>> imageEditEmitted_;
};

// TryMarkImageEditEmitted is the state's operation that accepts an absent state.
bool TryMarkImageEditEmitted(SharedState* state, const std::string& taskID);

// BashApprovalAnswer is the user's answer to a shell-command approval card; Scope is "once" or "turn".
struct BashApprovalAnswer {
  bool Skipped = false;
  std::string AuthID;
  bool Granted = false;
  std::string Scope;
};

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
};

// The context records a turn may carry; only their presence matters here.
struct CanvasImageEdit {};
struct DocContext {};
struct VeloDocsContext {};
struct VeloDocsSelection {};
struct WebpageEditSelection {};

// UserInput is the payload of one user turn (the fields read in this package).
struct UserInput {
  std::optional<common::CanvasImageEdit> CanvasImageEdit;
  std::optional<common::PptxTemplate> PptxTemplate;
  std::optional<common::DocContext> DocContext;
  std::optional<common::VeloDocsContext> VeloDocsContext;
  std::optional<common::VeloDocsSelection> VeloDocsSelection;
  std::vector<WebpageEditSelection> WebpageEditSelections;
  std::string Text;
  std::vector<std::string> Refs;
  std::vector<std::string> RefsFileID;
  std::string PermissionMode;
  std::optional<BashApprovalAnswer> BashApproval;
};

}  // namespace adk::extagent::common
