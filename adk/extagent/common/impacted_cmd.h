// ImpactedCmd is one command the shell-command checker refused: the command text, where it stands
// in the script, the verdict, why, and which check refused it. The `bash` tool fills it in from
// the checker's result; the command texts turn a list of them into the refusal the model reads.
#pragma once

#include <cstdint>
#include <string>

namespace adk::extagent::common {

struct ImpactedCmd {
  std::string Command;
  std::string Position;
  int64_t Verdict = 0;
  std::string Reason;
  std::string Checker;
};

}  // namespace adk::extagent::common
