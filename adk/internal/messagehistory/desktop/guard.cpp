#include "adk/extagent/promptguard/promptguard.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "adk/internal/messagehistory/desktop/desktop.h"
#include "base/fmt.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::internal::messagehistory::desktop {

namespace {

namespace gv3 = rer_over::ollmagent::agui::v3;
namespace promptguard = adk::extagent::promptguard;

// promptGuardRecall: a recall end whose payload gives the guard's reason.
bool promptGuardRecall(const gv3::ComponentEnd* end) {
  if (!end || v3::ComponentKindOf(end->Type) != v3::ComponentKind::Recall) return false;
  auto p = base::record::Decode<promptguard::RecallEndPayload>(adk::extagent::systeminject::ValueJSON(end->FullContent));
  return p && p->Reason == promptguard::ReasonSystemPromptGuard;
}

}  // namespace

std::optional<std::string> LastTurnPromptGuardReminder(const adk::extagent::common::EventList& events,
                                                       std::string_view reply) {
  bool recalled = false;
  for (size_t i = events.size(); i-- > 0 && !recalled;) {
    const gv3::Event* ev = events[i].get();
    if (ev && ev->EventType() == "user.input") break;
    recalled = promptGuardRecall(gv3::As<gv3::ComponentEnd>(ev));
  }
  if (!recalled || base::TrimSpace(reply).empty()) return std::nullopt;
  return base::Sprintf(promptguard::ReminderFormat, reply);
}

}  // namespace adk::internal::messagehistory::desktop
