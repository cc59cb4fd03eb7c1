// The share_file tool: finished files from the user's machine reach the user. In the chat channel
// mode it checks the paths and announces the accepted files in a "c_share_file" card (the client
// delivers them); in cloud-document mode it uploads each file through a CloudDocUploader and puts
// the links into the card. Paths must be absolute and free of "..", and a file the host keeps
// from tools' reads, or that the session's sandbox may not read, is refused the same way. What is
// handed out (announced or uploaded) is the host's copy of the file as the sandbox read it, never
// the path a confined command could point elsewhere after it was judged.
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
  // Names refuses the model's own name of a file the host keeps from tools, wherever the
  // sandbox's view makes it lead (DenyProtectedNames).
  ReadGuard Names;
  // Files are the session's file operations: each file is opened and judged as the session's
  // sandbox reads it and the client is handed their copy of it (common::ShareCopyOp). None: no
  // file is handed out.
  std::shared_ptr<common::FileExecutor> Files;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

namespace internal {
// validateShareFilePath is why a path is refused, or "" for a valid one: blank, not absolute (a
// path not starting with "/" must be a drive path such as C:\x), or holding ".." once cleaned.
std::string validateShareFilePath(const std::string& path);
}  // namespace internal

}  // namespace adk::extagent::toolpack::delivery
