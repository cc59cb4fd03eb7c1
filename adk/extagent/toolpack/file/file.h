// The file tool: the model reads, writes, appends to and edits text files of the user's machine.
// Every operation goes through the host's files family (Files); the tool streams a card per call
// (c_read_file, c_write_file, c_edit_file) and answers the model with the texts of
// tools/file.tmpl. A write outside the writable roots, in the default permission mode, shows an
// approval card (c_bash_auth) and ends the turn; the approved call comes back later through
// ParseFileToolArguments and ResumeAfterAuthorization. With an access policy the policy decides
// every call and nothing is ever asked.
//
// The writable roots are tested on the real path: the longest existing part of the path with its
// links followed and the rest appended, so a link inside a root cannot lead a write outside it.
// The approval card names that real path, and an approved write (or one of full access) is
// carried out there: the host then writes a path without links and refuses one that has gained a
// link since.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/files.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/file/policy.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::file {

namespace agents = rer_over::ollmagent::agents;

constexpr std::string_view JSONRecordPackage(const void*) { return "file"; }

// Context is what the tool needs of its host beside its files: fresh component ids.
using Context = cards::Identifier;

// ContextOf shows the execution-context adapter as the tool's Context (null for null).
std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m);

struct EditItem {
  std::string Find;
  std::string Replace;
  bool All = false;
  static constexpr std::string_view kRecordName = "EditItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("find", s.Find);
    v("replace", s.Replace);
    v("all", s.All, base::record::OmitEmpty);
  }
};

struct FileToolArguments {
  std::string Brief;
  std::string Action;  // "read", "write", "append" or "edit"
  std::string Path;
  std::string Content;
  std::vector<EditItem> Edits;
  std::optional<int64_t> StartLine;
  std::optional<int64_t> EndLine;
  static constexpr std::string_view kRecordName = "FileToolArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("brief", s.Brief);
    v("action", s.Action);
    v("path", s.Path);
    v("content", s.Content, base::record::OmitEmpty);
    v("edits", s.Edits, base::record::OmitEmpty);
    v("start_line", s.StartLine);
    v("end_line", s.EndLine);
  }
};

class FileTool final : public agents::Tool, public agents::ParallelSafeTool {
 public:
  std::shared_ptr<Context> CtxMgr;
  // Files reads, writes and edits the files (common::FamilyOf<common::FileExecutor>(m)); without it
  // every operation fails with "file host is not available".
  std::shared_ptr<common::FileExecutor> Files;
  // ReadHandler, when set, replaces the built-in read.
  std::function<agents::ToolOutput(agents::Channel&, const FileToolArguments&)> ReadHandler;
  // PermissionManagedByHost: never ask for write approval.
  bool PermissionManagedByHost = false;
  // UnsupportedExtension replaces UnsupportedExtensionResponse; a non-empty answer refuses.
  std::function<std::string(std::string_view ext, std::string_view action)> UnsupportedExtension;
  common::SharedState* State = nullptr;
  std::optional<FileAccessPolicy> Access;
  // WritableRoots are the folders writes need no approval in; WorkDir is the folder relative
  // paths are taken against (the session's workspace).
  std::vector<std::string> WritableRoots;
  std::string WorkDir;

  rer_over::ollmagent::llm::Function Signature() const override;
  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  agents::ParallelSafeTool* ParallelSafety() override { return this; }
  std::pair<bool, std::string> ParallelSafe(const base::Context& ctx, const agents::ToolArguments& args) override;

  // ResumeAfterAuthorization carries out an approved call at the target the approval card named
  // (approved: the card's paths): where the path leads now, links followed. A path that leads
  // elsewhere now than the card said is refused; without paths (a card of an older server) the
  // call is carried out where the path leads now.
  agents::ToolOutput ResumeAfterAuthorization(agents::Channel& ch, const FileToolArguments& a,
                                              const std::vector<std::string>& approved = {});
  agents::ToolOutput executeParsed(agents::Channel& ch, const FileToolArguments& a);
  // ParseArguments decodes and validates; an empty text means valid. The arguments come back
  // with their path converted in every case.
  std::pair<FileToolArguments, std::string> ParseArguments(const agents::ToolArguments& args) const;
  agents::ToolOutput Write(agents::Channel& ch, bool append, const FileToolArguments& a);
  agents::ToolOutput Edit(agents::Channel& ch, const FileToolArguments& a);

 private:
  agents::ToolOutput read(agents::Channel& ch, const FileToolArguments& a);
  agents::ToolOutput requestApproval(agents::Channel& ch, const FileToolArguments& a);
  std::shared_ptr<rer_over::ollmagent::agui::v3::Component> newCard(const base::Context& ctx, std::string_view type);
};

// ParseFileToolArguments decodes stored arguments (a JSON object); nothing on any failure.
std::optional<FileToolArguments> ParseFileToolArguments(std::string_view text);

// UnsupportedExtensionResponse: the refusal for a lower-case extension of the table, empty for
// others; the tool hint only for "read".
std::string UnsupportedExtensionResponse(std::string_view ext, std::string_view action);

namespace internal {
// decodeArguments: the decoding shared by every entry point (an "edits" text decoded first).
base::Result<FileToolArguments> decodeArguments(std::string_view objectJSON);
// unwritableTarget says why path (relative to workDir) is no target of a write, or "": it leads to
// something that exists and is neither a regular file of a real file system nor a folder.
std::string unwritableTarget(std::string_view path, std::string_view osType, std::string_view workDir);
// locatedInWritableRoots: whether a write of path needs no approval.
bool locatedInWritableRoots(std::string_view path, const std::vector<std::string>& roots, std::string_view osType,
                            std::string_view workDir);
// resolvedTarget: where a write of path really lands (the real path), on this machine; none for
// another machine's paths, a blank path or one that cannot be resolved.
std::optional<std::string> resolvedTarget(std::string_view path, std::string_view osType, std::string_view workDir);
}  // namespace internal

}  // namespace adk::extagent::toolpack::file
