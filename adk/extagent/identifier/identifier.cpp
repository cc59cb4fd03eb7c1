#include "adk/extagent/identifier/identifier.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include "base/strings.h"
#include "rer-over/pkg/flake/flake.h"

namespace adk::extagent::identifier {

namespace flake = rer_over::pkg::flake;

namespace {

// fallbackStep is how far an id moves on when neither the backing nor the generator gives one.
constexpr int64_t fallbackStep = 500;

void addID(const std::string& s, std::vector<int64_t>& out) {
  if (auto n = internal::parseDecimalID(s)) out.push_back(*n);
}

// idsOf adds the event's numeric id, parent id (when it has one) and group id.
template <class E>
void idsOf(const E& e, std::vector<int64_t>& out) {
  addID(e.ID, out);
  if constexpr (requires { e.ParentID; }) addID(e.ParentID, out);
  addID(e.GroupID, out);
}

}  // namespace

namespace internal {

std::optional<int64_t> parseDecimalID(std::string_view s) {
  // One sign is allowed, "+" as well as "-", as by the peers' parser.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<int64_t> numericIDsFromEvent(const v3::Event* ev) {
  std::vector<int64_t> out;
  if (!ev) return out;
  if (auto e = v3::As<v3::TurnStart>(ev)) {
    idsOf(*e, out);
  } else if (auto e = v3::As<v3::TurnEnd>(ev)) {
    idsOf(*e, out);
  } else if (auto e = v3::As<v3::ComponentStart>(ev)) {
    idsOf(*e, out);
  } else if (auto e = v3::As<v3::ComponentContent>(ev)) {
    idsOf(*e, out);
  } else if (auto e = v3::As<v3::ComponentEnd>(ev)) {
    idsOf(*e, out);
  } else if (auto e = v3::As<v3::RunStart>(ev)) {
    idsOf(*e, out);
  } else if (auto e = v3::As<v3::RunEnd>(ev)) {
    idsOf(*e, out);
  } else if (auto e = v3::As<v3::ForceStop>(ev)) {
    idsOf(*e, out);
  }
  return out;
}

int64_t maxNumericIDFromEvents(const common::EventList& events) {
  int64_t most = 0;
  for (const auto& ev : events) {
    for (int64_t id : numericIDsFromEvent(ev.get())) most = std::max(most, id);
  }
  return most;
}

base::Result<flake::FlakePlus*> sharedFlakeGenerator() {
  static std::once_flag once;
  static std::unique_ptr<flake::FlakePlus> gen;
  static base::Error err;
  std::call_once(once, [] {
    auto made = flake::NewFlakePlus();
    if (made) {
      gen = std::move(*made);
    } else {
      err = made.error();
    }
  });
  if (!gen) return std::unexpected(err);
  return gen.get();
}

}  // namespace internal

IDIdentifier::IDIdentifier(int64_t lastID, em::IdentifierPtr backing, Generator generator)
    : lastID_(lastID), backing_(std::move(backing)), generator_(std::move(generator)) {}

std::string IDIdentifier::ID() {
  for (;;) {
    int64_t current = lastID_.load();
    const int64_t next = nextIDAfter(current);
    // Another task moved lastID meanwhile: ask again, above what it took.
    if (lastID_.compare_exchange_strong(current, next)) return std::to_string(next);
  }
}

int64_t IDIdentifier::nextIDAfter(int64_t current) {
  if (auto b = nextFromBacking(current)) return *b;
  base::Result<int64_t> generated = std::unexpected(base::Error());
  if (generator_) {
    generated = generator_();
  } else if (auto shared = internal::sharedFlakeGenerator()) {
    generated = (*shared)->Next();
  }
  if (generated && *generated > current) return *generated;
  // Past the largest id the step would wrap around: the largest one is as far as ids go.
  if (current > std::numeric_limits<int64_t>::max() - fallbackStep)
    return std::numeric_limits<int64_t>::max();
  return current + fallbackStep;
}

std::optional<int64_t> IDIdentifier::nextFromBacking(int64_t current) {
  if (!backing_) return std::nullopt;
  auto id = internal::parseDecimalID(base::TrimSpace(backing_->ID()));
  if (!id || *id <= current) return std::nullopt;
  return id;
}

std::shared_ptr<IDIdentifier> NewIDIdentifier(const common::EventList& events) {
  return NewIDIdentifierWithBacking(events, nullptr);
}

std::shared_ptr<IDIdentifier> NewIDIdentifierWithBacking(const common::EventList& events,
                                                         em::IdentifierPtr backing, Generator generator) {
  return std::make_shared<IDIdentifier>(internal::maxNumericIDFromEvents(events), std::move(backing),
                                        std::move(generator));
}

}  // namespace adk::extagent::identifier
