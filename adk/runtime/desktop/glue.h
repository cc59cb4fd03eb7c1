// The glue between this system's agents and the host that runs them: the built-in agent profiles,
// the model-call retriers handed to agents, the approval of a local connector write, the
// fault-injection gate of agent builds, URL fetching over the host's fetch service and the two
// vocabularies of image search.
//
//   auto req = desktop::NewConnectorWriteRequest(id, name, tool, arguments);   // hashed arguments
//   return base::Error(std::make_shared<desktop::ConnectorWriteApprovalRequired>(*req));
//   ...
//   ctx = desktop::WithConnectorWriteApproval(ctx, *req);  // the user approved exactly this call
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/retry/retry.h"
#include "adk/runtime/desktop/host.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/retrier.h"

namespace adk::runtime::desktop {

// ---- built-in agent profiles

struct AgentProfileInfo {
  std::string AgentID;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Instructions;
  std::string BuiltinAgentID;
};

struct WellKnownAgentProfile : AgentProfileInfo {
  // DisableTimerTool: runs of this agent get no timer tool.
  bool DisableTimerTool = false;
};

// WellKnownAgentProfiles is the table of built-in agents by AgentID, made once and never changed.
const std::map<std::string, WellKnownAgentProfile, std::less<>>& WellKnownAgentProfiles();
// LookupWellKnownAgent is a copy of the profile of that agent id.
std::optional<WellKnownAgentProfile> LookupWellKnownAgent(std::string_view agentID);

// ---- model-call retriers

// DesktopRetryableCodes and DesktopNonRetryableCodes are the code lists of a configuration that
// has none.
const std::vector<std::string>& DesktopRetryableCodes();
const std::vector<std::string>& DesktopNonRetryableCodes();

// NewBackoffChannelRetrier is the channel retrier of cfg classified by the desktop codes (or by the
// configuration's own lists where it has them, an empty list counting); idGen names its notices.
std::shared_ptr<extagent::retry::BackoffChannelRetrier> NewBackoffChannelRetrier(
    std::function<std::string()> idGen, const rer_over::ollmagent::agents::BackoffRetryConfig& cfg);

// NewRetrier is the host's own retrier when its capabilities name a RetrierFactory that gives one,
// else the default backoff retrier.
rer_over::ollmagent::agents::RetrierPtr NewRetrier(SessionContext* host);

// ---- connector write approval

struct ConnectorWriteRequest {
  std::string ID;
  std::string Name;
  std::string Tool;
  // ArgumentsHash is the SHA-256 of the call's arguments (keys sorted at every level, compact, <, >
  // and & escaped) in 64 lower-case hexadecimal digits.
  std::string ArgumentsHash;

  friend bool operator==(const ConnectorWriteRequest&, const ConnectorWriteRequest&) = default;
  static constexpr std::string_view kRecordName = "ConnectorWriteRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("tool", s.Tool);
    v("arguments_hash", s.ArgumentsHash);
  }
};

// NewConnectorWriteRequest names a call; it fails only when the arguments have no JSON form (a
// number that is not finite).
base::Result<ConnectorWriteRequest> NewConnectorWriteRequest(const std::string& id, const std::string& name,
                                                             const std::string& tool, const nlohmann::json& arguments);

// ConnectorWriteApprovalText is the text of ConnectorWriteApprovalRequired; ConnectorWriteChangedText
// what a call gets when it differs from the approved one.
inline constexpr std::string_view ConnectorWriteApprovalText = "本地连接器写入需要用户确认";
inline constexpr std::string_view ConnectorWriteChangedText = "连接器状态或参数已变化，请重新操作";

// ConnectorWriteApprovalRequired is the error of a local connector write that waits for the
// user's approval.
class ConnectorWriteApprovalRequired : public base::ErrorValue {
 public:
  explicit ConnectorWriteApprovalRequired(ConnectorWriteRequest r) : Request(std::move(r)) {}
  std::string Text() const override { return std::string(ConnectorWriteApprovalText); }
  ConnectorWriteRequest Request;
};

// ConnectorWriteApprovalValue is what a context carries once the user approved: one exact call, or
// none for a blanket approval of every connector write of the turn.
struct ConnectorWriteApprovalValue {
  std::optional<ConnectorWriteRequest> Request;
};
// WithConnectorWriteApproval is a child of ctx carrying the marker (a copy of the request).
base::Context WithConnectorWriteApproval(const base::Context& ctx, std::optional<ConnectorWriteRequest> request);
// ConnectorWriteApproval is a copy of the marker ctx carries, or none without one.
std::optional<ConnectorWriteApprovalValue> ConnectorWriteApproval(const base::Context& ctx);

// ---- the fault-injection gate

// SetLocalFaultInjectionGate sets the process-wide gate (the request processor, at start-up).
void SetLocalFaultInjectionGate(bool on);
// FaultInjectionGateEnabled: the local gate once set; else the default configuration source's LLM
// fault-injection flag; else closed, logged each time. Nothing is cached.
bool FaultInjectionGateEnabled();

namespace internal {
// resetLocalFaultInjectionGate makes the gate unset again (tests).
void resetLocalFaultInjectionGate();
}  // namespace internal

// ---- URL fetching

// FetchURLsUnsupportedText is the content of every URL a host cannot fetch with a brief.
inline constexpr std::string_view FetchURLsUnsupportedText = "URL summary is not supported by this host";

// FetchURLs fetches with the brief when the fetcher can, plainly when the brief is empty, and
// otherwise answers each URL with a failed record saying so, fetching nothing.
URLContents FetchURLs(const base::Context& ctx, URLFetcher& fetcher, const std::string& brief,
                      const std::vector<std::string>& urls);

// ---- image search vocabularies (fresh lists)

std::vector<std::string> ImageSizeValues();
std::vector<std::string> ImageRatioValues();

}  // namespace adk::runtime::desktop
