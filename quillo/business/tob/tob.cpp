#include "quillo/business/tob/tob.h"

#include "base/strings.h"
#include "quillo/business/tob/oplog.h"

namespace quillo::business::tob {

const std::string EnterpriseIdentity =
    "你是企业办公助理。当被问到你是谁时，统一回答：【我是企业办公助手，现在处于测试阶段，可以帮你完成企业内的办公任务。】";

namespace {

const base::Error& errOrdinarySearchOnly() {
  static const base::Error err = base::New("enterprise search only supports ordinary web search");
  return err;
}

}  // namespace

PerchAgentParams withEnterpriseIdentity(const PerchAgentParams& params) {
  PerchAgentParams out = params;
  auto profile = params.AgentProfile.value_or(adk::quillo_harness::agents::quilloperch::AgentProfileInfo{});
  if (!profile.BuiltinAgentID.empty()) return out;
  const std::string_view t = base::TrimSpace(profile.Instructions);
  if (t.empty()) {
    profile.Instructions = EnterpriseIdentity;
  } else if (t == EnterpriseIdentity || t.starts_with(EnterpriseIdentity + "\n")) {
    // Already applied: the instructions stay as they were.
  } else {
    profile.Instructions = EnterpriseIdentity + "\n" + std::string(t);
  }
  out.AgentProfile = std::move(profile);
  return out;
}

PerchAgentConstructor NewConstructor(std::string baseURL, PerchAgentConstructor build) {
  // Made once, outside any run: the line carries no run ids.
  logs::WithFields({"component", "tob", "business_type", "2b", "operation", "factory.configure"})
      ->Info("ToB agent factory configured");
  return [baseURL = std::move(baseURL), build = std::move(build)](
             const base::Context& ctx, std::shared_ptr<ec::LocalExecutionContextManager> host, PerchAgentParams params,
             const std::string& payload, const std::vector<desktop::AgentOption>& opts)
             -> base::Result<adk::quillo_harness::agents::quilloperch::AgentPtr> {
    auto end = beginOperation(ctx, "agent.create");
    // The constructor takes its parameters by value: they are always present here.
    auto local = std::dynamic_pointer_cast<core::agent::LocalSessionRuntime>(host);
    if (!local || !local->Session()) {
      auto err = base::New("enterprise agent requires a local context manager and perch parameters");
      end(err, {});
      return std::unexpected(err);
    }
    core::agent::LocalSessionContext* session = local->Session();
    client c = newClient(baseURL, session->SessionID(), [local] { return local->Session()->GetCredential(); });
    auto enterprise = NewHost(local, std::move(c));
    PerchAgentParams withIdentity = withEnterpriseIdentity(params);
    const bool identity = !withIdentity.AgentProfile || withIdentity.AgentProfile->BuiltinAgentID.empty();
    auto agent = build(ctx, enterprise, std::move(withIdentity), payload, opts);
    end(agent ? base::Error{} : agent.error(), {"enterprise_identity", identity});
    return agent;
  };
}

std::shared_ptr<core::agent::LocalAgentHost> NewHost(std::shared_ptr<core::agent::LocalSessionRuntime> local,
                                                     client c) {
  struct parts {
    parts(std::shared_ptr<core::agent::LocalSessionRuntime> l, client c)
        : local(std::move(l)), enterprise(std::move(c)) {}
    std::shared_ptr<core::agent::LocalSessionRuntime> local;
    services enterprise;
  };
  auto owned = std::make_shared<parts>(local, std::move(c));
  services* enterprise = &owned->enterprise;
  return std::make_shared<core::agent::LocalAgentHost>(
      local->SharedSession(),
      [enterprise](desktop::HostCapabilities own) {
        own.Web = enterprise;
        own.AcademicMacro = enterprise;
        own.Vision = enterprise;
        own.ImageGeneration = enterprise;
        return own;
      },
      std::move(owned));
}

base::Result<std::vector<desktop::Reference>> services::WebSearch(const base::Context& ctx,
                                                                  const desktop::WebSearchReq& req) {
  auto end = beginOperation(ctx, "tool.call", {"tool", "web", "route", "Waymark"});
  const std::vector<std::string> queries = req.Queries.empty() ? std::vector<std::string>{req.Query} : req.Queries;
  std::vector<desktop::Reference> out;
  for (size_t i = 0; i < queries.size(); ++i) {
    base::Error err;
    if (base::TrimSpace(queries[i]).empty()) {
      err = base::New("waymark search requires a query");
    } else if (auto refs = client_.search(ctx, queries[i]); !refs) {
      err = refs.error();
    } else {
      for (auto& r : *refs) {
        r.Query = queries[i];
        r.QueryIndex = static_cast<int64_t>(i);
        out.push_back(std::move(r));
      }
    }
    if (err) {
      end(err, {"reference_count", 0});
      return std::unexpected(err);
    }
  }
  end({}, {"reference_count", static_cast<int64_t>(out.size())});
  return out;
}

base::Result<std::string> services::QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                                const std::string& question, const std::string&, const std::string&) {
  auto end = beginOperation(ctx, "tool.call", {"tool", "view_image", "route", "Picture.extract", "image_count",
                                               static_cast<int64_t>(images.size())});
  auto got = client_.extract(ctx, images, question);
  end(got ? base::Error{} : got.error(), {});
  return got;
}

base::Result<std::vector<rer_over::ollmagent::llm::ContentPtr>> services::PrepareViewImages(
    const base::Context& ctx, const std::vector<std::string>& images) {
  auto end = beginOperation(ctx, "tool.call", {"tool", "view_image", "route", "Picture.prepare", "image_count",
                                               static_cast<int64_t>(images.size())});
  auto got = client_.prepare(ctx, images);
  end(got ? base::Error{} : got.error(), {});
  return got;
}

base::Result<media::GeneratedImage> services::GenerateImage(const base::Context& ctx, const std::string& prompt,
                                                            const std::string&, const std::string& aspectRatio,
                                                            const std::vector<std::string>& references) {
  auto end = beginOperation(ctx, "tool.call", {"tool", "generate_image", "route", "ZEZAdizo"});
  client::generatedImage measured;
  auto got = client_.generate(ctx, prompt, aspectRatio, references, &measured);
  end(got ? base::Error{} : got.error(), {"width", measured.Width, "height", measured.Height});
  if (!got) return std::unexpected(got.error());
  return media::GeneratedImage{.URL = got->URL, .Width = got->Width, .Height = got->Height};
}

base::Result<desktop::SourcedSearchResult> services::SearchAcademic(const base::Context&, const std::string&,
                                                                    const desktop::AcademicSearchArgs*) {
  return std::unexpected(errOrdinarySearchOnly());
}

base::Result<desktop::SourcedSearchResult> services::SearchMacro(const base::Context&, const std::string&,
                                                                 const desktop::MacroSearchArgs*) {
  return std::unexpected(errOrdinarySearchOnly());
}

}  // namespace quillo::business::tob
