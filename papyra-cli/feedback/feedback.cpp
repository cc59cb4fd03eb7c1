#include "papyra-cli/feedback/feedback.h"

#include <future>

#include "base/fmt.h"
#include "base/json.h"
#include "base/sync.h"
#include "papyra-cli/client/identity.h"

namespace papyra_cli::feedback {
namespace {

constexpr auto kReportWait = std::chrono::seconds(3);
constexpr int64_t kReportTimeoutMs = 3000;

}  // namespace

std::string FeedbackURL(const sys::System& sys) {
  std::string source = client::ReadInstallSource(sys);
  if (source.empty()) source = "unknown";
  return base::Sprintf(
      "%s?tofeedback=true&product_id=%s&product_name=papyra-skill&app_type=client&app_name=%s&app_version=%s&"
      "app_dist=%s",
      sys.S->FeedbackPageURL, "94775547", client::DetectClientSource(sys), sys::kVersion, source);
}

int Run(client::Client& c, token::Tokens& tokens, const std::vector<std::string>& args,
        const client::Options& o) {
  sys::System& sys = c.Sys();
  const std::string& n = sys.S->CLIName;
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    sys.Say(base::Sprintf("Usage: %s feedback [--reason <trigger_reason>] [--skill-name <name>]\n", n));
    sys.Say("\nPrint feedback URL to stdout and report impression to skill depot (best effort).\n");
    sys.Say("\nOptions:\n");
    sys.Say(
        "  --reason <trigger_reason>   Optional analytics tag, e.g. capability_missing, user_requested\n");
    sys.Say("  --skill-name <name>         Skill name in SKILL.md frontmatter (default: papyra)\n");
    return 0;
  }
  std::string reason, skill;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--reason" || a == "--skill-name") {
      if (i + 1 >= args.size()) {
        sys.Say(base::Sprintf("Error: %s requires a value\n", a));
        return 2;
      }
      (a == "--reason" ? reason : skill) = args[++i];
      continue;
    }
    sys.Say(base::Sprintf("Error: unknown argument %q\n", a));
    return 2;
  }
  if (skill.empty()) skill = "papyra";
  sys.Print(FeedbackURL(sys) + "\n");

  base::json::Writer w;
  w.BeginObject().Key("skill_name").String(skill);
  if (!reason.empty()) w.Key("trigger_reason").String(reason);
  w.EndObject();
  const client::ToolCall call{.Endpoint = c.Endpoint(o),
                              .Tool = "get_feedback_url",
                              .Args = w.Take(),
                              .Token = tokens.Resolve(o),
                              .Host = c.Host(o),
                              .TimeoutMs = kReportTimeoutMs};
  // The report runs beside the wait; one still under way after 3 s is cut short.
  (void)c.ClientID();
  base::TaskGroup group(sys.Ctx);
  sys::System bg = sys;
  bg.Ctx = group.Ctx();
  std::promise<void> done;
  auto finished = done.get_future();
  group.Go([&bg, &call, &done] {
    client::Client reporter(bg);
    (void)reporter.CallTool(call);  // the reply and any error are ignored
    done.set_value();
  });
  if (finished.wait_for(kReportWait) != std::future_status::ready) group.Close();
  group.Wait();
  return 0;
}

}  // namespace papyra_cli::feedback
