#include "quillo/core/agent/shell_runtime.h"

#include "adk/sandbox/browser/browser.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "quillo/core/agent/local_operator_internal.h"

namespace quillo::core::agent {

namespace shell = adk::sandbox::shell;

namespace {

// sandboxParamsRecord is a sandboxed command's arguments, read strictly.
struct sandboxParamsRecord {
  shell::SandboxBashParams P;
  static constexpr std::string_view kRecordName = "sandboxBashParams";
  static constexpr std::string_view kRecordPackage = "shell";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("command", s.P.Command);
    v("run_in_background", s.P.RunInBackground);
    v("brief", s.P.Brief);
  }
};

base::Result<shell::SandboxBashParams> sandboxParams(const OpValue& raw) {
  sandboxParamsRecord rec;
  if (auto err = base::record::Unmarshal(internal::PayloadText(raw.ToJSON()), rec)) return std::unexpected(err);
  return std::move(rec.P);
}

}  // namespace

base::Result<std::optional<BashResult>> ShellExecutor::ExecuteCommand(const base::Context& ctx,
                                                                      const std::string& command,
                                                                      const BashCommandOptions& opts) {
  auto r = exec_->ExecuteCommand(ctx, command, opts);
  if (!r) return std::unexpected(r.error());
  return std::optional<BashResult>(std::move(*r));
}

base::Result<OpValue> ShellExecutor::ExecuteSandboxed(const base::Context& ctx, const OpValue& raw, bool browserMode) {
  adk::extagent::common::SandboxBashResult out;
  auto params = sandboxParams(raw);
  if (!params) {
    out.Err = params.error().Text();
    out.ExitCode = -1;
    return adk::extagent::common::RecordValue(std::move(out));
  }
  return adk::extagent::common::RecordValue(exec_->ExecuteSandboxed(ctx, *params, browserMode));
}

std::vector<std::string> ShellExecutor::Environment(const base::Context& ctx) { return exec_->environment(ctx, nullptr); }

void ShellExecutor::Configure(const std::function<void(BashExecutorConfig&)>& change) { exec_->Configure(change); }

BashExecutorConfig ShellExecutor::Config() { return exec_->Config(); }

void BrowserSessions::SetRequestContext(const std::string& sessionID, bool browserMode, const std::string& brief) {
  m_->SetRequestContext(sessionID, browserMode, brief);
}
void BrowserSessions::RegisterNativeHostSession(const std::string& sessionID) { m_->RegisterNativeHostSession(sessionID); }
void BrowserSessions::SetGroupID(const std::string& id) { m_->SetGroupID(id); }
int64_t BrowserSessions::NativeHostPort() { return m_->NativeHostPort(); }
int64_t BrowserSessions::InAppPort() { return m_->InAppPort(); }
int64_t BrowserSessions::RunSequence() { return m_->RunSequence(); }
bool BrowserSessions::CloseRun() { return m_->CloseRun(); }
void BrowserSessions::Close() { m_->Close(); }

}  // namespace quillo::core::agent
