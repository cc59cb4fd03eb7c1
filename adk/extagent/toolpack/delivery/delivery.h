// The share_file tool: finished files from the user's machine reach the user. In the chat channel
// mode it checks the paths and announces the accepted files in a "c_share_file" card (the client
// delivers them); in cloud-document mode it uploads each file through a CloudDocUploader and puts
// the links into the card. Paths must be absolute and free of "..", and a file the host keeps
// from tools' reads (followed through links), or that the session's sandbox may not see, is
// refused the same way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adk/extagent/common/sandbox_state.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/files.h"
#include "adk/extagent/payloads/card_payloads.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "base/context.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::sandbox::protectedfiles {
class Policy;
}

namespace adk::extagent::toolpack::delivery {

namespace agents = rer_over::ollmagent::agents;

// CloudDoc is one uploaded document: its link and its name.
struct CloudDoc {
  std::string URL;
  std::string FileName;
};

// CloudDocUploader uploads a local file as a cloud document. Nothing in this program implements
// it; without one, cloud-document mode answers that uploading is unavailable.
class CloudDocUploader {
 public:
  virtual ~CloudDocUploader() = default;
  virtual base::Result<CloudDoc> UploadAsCloudDocMetadata(const base::Context& ctx, const std::string& path) = 0;
};

// ReadGuard says why a path may not be handed out because the host keeps it from tools (empty:
// it may).
using ReadGuard = std::function<std::string(const std::string& path)>;

// DenyRealPaths refuses a path whose real location (links followed; for a path that does not
// exist yet, that of its deepest existing folder) is one of the denied files or lies inside one of
// the denied folders, themselves taken by their configured and their real location.
ReadGuard DenyRealPaths(std::vector<std::string> denied);

// DenyProtectedFiles refuses what DenyRealPaths refuses for the policy's files and folders, and a
// path whose open file is one the policy protects (a hard link to the credential is that file,
// whatever its name). Without a policy it refuses nothing.
ReadGuard DenyProtectedFiles(std::shared_ptr<const adk::sandbox::protectedfiles::Policy> policy);

// DenyProtectedNames refuses a path that, as written (no link followed), is one of the policy's
// files or lies inside one of its folders, themselves taken by their configured and their real
// location: the model's own name of a kept file, whatever the sandbox's view makes it lead to.
// Without a policy it refuses nothing.
ReadGuard DenyProtectedNames(std::shared_ptr<const adk::sandbox::protectedfiles::Policy> policy);

class ShareFileTool final : public agents::Tool {
 public:
  std::shared_ptr<cards::Identifier> CtxMgr;  // may be null
  // CloudResultRenderer, when set, words cloud-document mode's answer from the results.
  std::function<std::string(const std::vector<common::ShareFileResult>&)> CloudResultRenderer;
  // EmitFailedCloudResults shows the card of cloud-document mode even when nothing succeeded.
  bool EmitFailedCloudResults = false;
  common::SharedState* State = nullptr;  // may be null
  std::shared_ptr<CloudDocUploader> Uploader;
  bool AsCloudDoc = false;
  // Guard refuses what the host keeps from tools; none refuses nothing beyond the path rules. It
  // judges the path the client is handed.
  ReadGuard Guard;
  // Names, where the client is handed another path than the model named, refuses the model's
  // name by itself (DenyProtectedNames).
  ReadGuard Names;
  // Files are the session's file operations: a path the session's sandbox may not see (its access
  // map, asked through their stat) is not handed out. None: Guard alone.
  std::shared_ptr<common::FileExecutor> Files;
  // View is the session's sandbox's view of the host's paths (common::SandboxReport::View). The
  // client is handed the host's path the files' stat gives of what the sandbox sees (the guard
  // judges that path); a path lying where the two differ whose host's path is not given is refused.
  std::vector<common::SeenFolder> View;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

namespace internal {
// validateShareFilePath is why a path is refused, or "" for a valid one: blank, not absolute (a
// path not starting with "/" must be a drive path such as C:\x), or holding ".." once cleaned.
std::string validateShareFilePath(const std::string& path);
}  // namespace internal

}  // namespace adk::extagent::toolpack::delivery
