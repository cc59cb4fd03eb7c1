// The id source of an extension agent. A resumed conversation replays the events of earlier runs,
// so the runs, turns and components of a new run must get ids above every numeric id already in
// its history: IDIdentifier starts at the largest one and hands out decimal ids that only grow,
// preferring the host's id generator (its backing) and falling back to the process-wide
// time-ordered generator, or to a step of 500 when neither gives a larger id.
//
//   auto ids = identifier::NewIDIdentifierWithBacking(history, hostIDs);
//   std::string id = ids->ID();   // safe from any number of tasks: no two calls get the same id
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/extensionmanager/services.h"
#include "base/error.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace rer_over::pkg::flake {
class FlakePlus;
}  // namespace rer_over::pkg::flake

namespace adk::extagent::identifier {

namespace em = extensionmanager;
namespace v3 = rer_over::ollmagent::agui::v3;

// Generator gives time-ordered ids; empty means the process-wide one (sharedFlakeGenerator).
using Generator = std::function<base::Result<int64_t>()>;

class IDIdentifier final : public em::Identifier {
 public:
  IDIdentifier(int64_t lastID, em::IdentifierPtr backing, Generator generator);

  // ID is the next id, in decimal: greater than every id of the history and every id handed out.
  std::string ID() override;

 private:
  int64_t nextIDAfter(int64_t current);
  std::optional<int64_t> nextFromBacking(int64_t current);

  std::atomic<int64_t> lastID_;
  em::IdentifierPtr backing_;
  Generator generator_;
};

// NewIDIdentifier starts above the largest numeric id of the events (0 when there is none), with no
// backing.
std::shared_ptr<IDIdentifier> NewIDIdentifier(const common::EventList& events);
// NewIDIdentifierWithBacking also prefers the backing's ids (when they are numbers above the last
// id). generator replaces the process-wide generator (tests).
std::shared_ptr<IDIdentifier> NewIDIdentifierWithBacking(const common::EventList& events,
                                                         em::IdentifierPtr backing, Generator generator = {});

namespace internal {
// numericIDsFromEvent: the event's id, parent id and group id (runs and force stops have no parent)
// that are decimal 64-bit integers; other events give none.
std::vector<int64_t> numericIDsFromEvent(const v3::Event* ev);
// maxNumericIDFromEvents: the largest numeric id of the events, at least 0.
int64_t maxNumericIDFromEvents(const common::EventList& events);
// parseDecimalID reads a decimal signed 64-bit integer (an optional sign, then digits only).
std::optional<int64_t> parseDecimalID(std::string_view s);
// sharedFlakeGenerator is the process-wide generator, made on the first call; its creation error
// is kept as well.
base::Result<rer_over::pkg::flake::FlakePlus*> sharedFlakeGenerator();
}  // namespace internal

}  // namespace adk::extagent::identifier
