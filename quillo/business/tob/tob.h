// The enterprise business runtime: every run's main agent is built over an enterprise host, the
// session's local host with the agent's web search, vision, picture preparation and image
// generation sent to the enterprise assistant service (Parley) and no academic or macro-economic
// search: those members of its capabilities record are the enterprise services, every other is
// the local runtime's own. The agent's profile gets the enterprise identity, and every enterprise
// operation is written to the operation log (component "tob").
//
//   auto construct = tob::NewConstructor(cfg.RuntimeAPI.ToBBaseUrl, quilloperch::NewLocalPerchAgentWith(deps));
#pragma once

#include <memory>
#include <string>

#include "adk/quillo-harness/agents/quilloperch/agent.h"
#include "adk/extagent/toolpack/media/image_context.h"
#include "adk/extagent/toolpack/media/view_image.h"
#include "adk/runtime/desktop/host.h"
#include "quillo/business/tob/client.h"
#include "quillo/core/agent/local_runtime.h"

namespace quillo::business::tob {

using adk::quillo_harness::agents::quilloperch::PerchAgentConstructor;
using adk::quillo_harness::agents::quilloperch::PerchAgentParams;

// EnterpriseIdentity is the instruction every profile without a built-in agent starts with.
extern const std::string EnterpriseIdentity;

// withEnterpriseIdentity: a copy of params whose profile starts with the identity, unless the
// profile names a built-in agent; applying it twice changes nothing.
PerchAgentParams withEnterpriseIdentity(const PerchAgentParams& params);

// NewConstructor is the per-run constructor of the enterprise agent over the Parley service at
// baseURL (empty: the default one); build makes the main agent over the run's manager.
PerchAgentConstructor NewConstructor(std::string baseURL, PerchAgentConstructor build);

namespace ec = adk::extagent::common;
namespace desktop = adk::runtime::desktop;
namespace media = adk::extagent::toolpack::media;

// services are one run's enterprise services over the Parley client.
class services final : public desktop::WebSearcher,
                       public desktop::AcademicMacroSearcher,
                       public desktop::VisionQueryProvider,
                       public media::MainModelImagePreparer,
                       public desktop::ImageGenerationProvider {
 public:
  explicit services(client c) : client_(std::move(c)) {}

  base::Result<std::vector<desktop::Reference>> WebSearch(const base::Context& ctx,
                                                          const desktop::WebSearchReq& req) override;
  base::Result<std::string> QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                        const std::string& question, const std::string& systemPrompt,
                                        const std::string& model) override;
  // The vision path takes images as data URLs: no image short links are made for it.
  bool VisionUsesDataURL() override { return true; }
  media::MainModelImagePreparer* ImagePreparer() override { return this; }
  base::Result<std::vector<rer_over::ollmagent::llm::ContentPtr>> PrepareViewImages(
      const base::Context& ctx, const std::vector<std::string>& images) override;
  base::Result<media::GeneratedImage> GenerateImage(const base::Context& ctx, const std::string& prompt,
                                                    const std::string& planKey, const std::string& aspectRatio,
                                                    const std::vector<std::string>& references) override;
  bool HasAcademicSources() override { return false; }
  bool HasMacroSources() override { return false; }
  base::Result<desktop::SourcedSearchResult> SearchAcademic(const base::Context& ctx, const std::string& query,
                                                            const desktop::AcademicSearchArgs* args) override;
  base::Result<desktop::SourcedSearchResult> SearchMacro(const base::Context& ctx, const std::string& query,
                                                         const desktop::MacroSearchArgs* args) override;

 private:
  client client_;
};

// NewHost is one run's enterprise host over the session's local runtime (which it keeps): the
// local host of the session with the enterprise services in its record.
std::shared_ptr<core::agent::LocalAgentHost> NewHost(std::shared_ptr<core::agent::LocalSessionRuntime> local,
                                                     client c);

}  // namespace quillo::business::tob
