#include "quillo/core/runs/history_adapt.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/history/decode.h"
#include "quillo/core/history/records.h"
#include "quillo/core/store/rollout/rollout.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::core::runs {

namespace {

namespace agui = rer_over::ollmagent::agui::v3;
using EventPtr = std::shared_ptr<const agui::Event>;

// customContent is the full content of a hidden environment component: a system-inject message
// of type "envContext".
std::string envContextMessage(const std::string& context) {
  base::json::Writer w;
  w.BeginObject().Key("type").String("envContext").Key("context").String(context).EndObject();
  return w.Take();
}

// rawContent is a free-form member as JSON text.
std::string rawContent(const agui::Value& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return base::json::Quote(*text);
  if (const auto* raw = std::get_if<agui::RawJSON>(&v)) return raw->Bytes;
  return {};
}

}  // namespace

std::string stableLegacySystemInjectID(const std::string& sessionID, const std::string& context,
                                       const store::EventRecord& record) {
  return stableLegacySystemInjectID(sessionID, context, record.GroupID, record.Seq);
}

std::string stableLegacySystemInjectID(const std::string& sessionID, const std::string& context,
                                       std::string_view groupID, int64_t seq) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("session_id").String(sessionID);
  w.Key("group_id").String(groupID);
  w.Key("seq").Int(seq);
  w.Key("context").String(context);
  w.EndObject();
  const std::string digest = rer_over::pkg::encrypt::SHA256(w.str());
  std::string hex;
  for (size_t i = 0; i < 12; ++i) hex += fmt::format("{:02x}", static_cast<unsigned char>(digest[i]));
  return "system-inject-" + hex;
}

DecodedEvents::storedRef DecodedEvents::keptEvent::ref() const {
  if (record) return {record->Type, record->Content};
  const std::string_view all = *bytes;
  return {all.substr(0, typeSize), all.substr(typeSize)};
}

size_t DecodedEvents::keyHash::operator()(const storedRef& r) const noexcept {
  const size_t t = std::hash<std::string_view>{}(r.type);
  return t ^ (std::hash<std::string_view>{}(r.data) + 0x9e3779b97f4a7c15ULL + (t << 6) + (t >> 2));
}

base::Result<DecodedEvents::EventPtr> DecodedEvents::Decode(const std::string& eventType, const std::string& data,
                                                            const store::RecordPtr& holder) {
  const storedRef ref{eventType, data};
  bool entryKept = false;
  {
    std::lock_guard g(mu_);
    auto it = asked_.find(ref);
    if (it == asked_.end()) {
      if (auto before = before_.find(ref); before != before_.end()) it = asked_.insert(before_.extract(before)).position;
    }
    if (it != asked_.end() && it->event) return it->event;
    // An entry whose event was dropped (its record adapts to nothing) stays as it is: the event is
    // made again for this caller alone.
    if (it != asked_.end()) entryKept = true;
  }
  auto ev = history::DecodeEvent(eventType, data);
  if (!ev || entryKept) return ev;
  // The entry is found by the shared record's own bytes, which it holds; other bytes are copied.
  keptEvent kept{.record = {}, .bytes = {}, .event = *ev, .typeSize = 0, .adapts = keptEvent::adapted::unknown};
  if (holder && &holder->Type.str() == &eventType && &holder->Content == &data) {
    kept.record = holder;
  } else {
    auto bytes = std::make_unique<std::string>();
    bytes->reserve(eventType.size() + data.size());
    bytes->append(eventType).append(data);
    kept.bytes = std::move(bytes);
    kept.typeSize = static_cast<uint32_t>(eventType.size());
  }
  std::lock_guard g(mu_);
  asked_.insert(std::move(kept));
  return ev;
}

std::optional<DecodedEvents::EventPtr> DecodedEvents::Adapted(const store::RecordPtr& rec, size_t place) {
  if (!rec) return std::nullopt;
  std::lock_guard g(mu_);
  if (auto it = adapted_.find(rec.get()); it != adapted_.end()) {
    if (it->second.place != place) return std::nullopt;
    it->second.read = read_;
    return it->second.event;
  }
  // A record that adapts to what it decoded to, or to nothing, is kept by its decoded event alone:
  // asked for, it is asked for as a decode would.
  auto adaptedOf = [&rec](const keptEvent& e) -> std::optional<EventPtr> {
    if (e.record != rec) return std::nullopt;
    if (e.adapts == keptEvent::adapted::asDecoded) return e.event;
    if (e.adapts == keptEvent::adapted::toNothing) return EventPtr();
    return std::nullopt;
  };
  const storedRef ref{rec->Type, rec->Content};
  if (auto it = asked_.find(ref); it != asked_.end()) return adaptedOf(*it);
  if (auto it = before_.find(ref); it != before_.end()) {
    auto ev = adaptedOf(*it);
    if (ev) asked_.insert(before_.extract(it));
    return ev;
  }
  return std::nullopt;
}

void DecodedEvents::KeepAdapted(const store::RecordPtr& rec, size_t place, EventPtr ev) {
  if (!rec) return;
  std::lock_guard g(mu_);
  // The event the record itself decoded to is kept by its bytes with the record: it names the
  // record already, and a second entry by the record's address would only repeat what it adapted
  // to when that is the event or nothing.
  if (auto it = asked_.find(storedRef{rec->Type, rec->Content});
      it != asked_.end() && it->record == rec && (it->event == ev || !ev)) {
    it->adapts = ev ? keptEvent::adapted::asDecoded : keptEvent::adapted::toNothing;
    // A record that adapts to nothing (a token-usage component, the largest of a turn's) places
    // nothing that refers to its event: the entry keeps only that, not the event.
    if (!ev) it->event = nullptr;
    adapted_.erase(rec.get());
    return;
  }
  adapted_.insert_or_assign(rec.get(), adaptedEvent{.record = rec, .event = std::move(ev), .read = read_, .place = place});
}

void DecodedEvents::EndRead() {
  std::lock_guard g(mu_);
  if (resumed_) {
    // The read went on from the last one's end: it decoded only the records stored since, which
    // the next read that goes on from this one does not look at again, and whose events the list
    // it handed out holds. Kept by their bytes, they would be a second index of the whole history
    // for a read that starts over (after a compaction, a tombstone or a rewritten log), which
    // decodes them anew instead.
  } else {
    before_ = std::move(asked_);
    std::erase_if(adapted_, [this](const auto& kv) { return kv.second.read != read_; });
  }
  asked_.clear();
  resumed_ = false;
  ++read_;
}

std::shared_ptr<DecodedEvents::sharedRead> DecodedEvents::TakeLastRead() {
  std::lock_guard g(mu_);
  return std::move(last_);
}

void DecodedEvents::KeepRead(std::shared_ptr<sharedRead> read, bool resumed) {
  std::lock_guard g(mu_);
  last_ = std::move(read);
  resumed_ = resumed;
}

DecodedEvents::usageScan DecodedEvents::TakeUsageScan() {
  std::lock_guard g(mu_);
  return std::exchange(usage_, {});
}

void DecodedEvents::KeepUsageScan(usageScan scan) {
  std::lock_guard g(mu_);
  usage_ = std::move(scan);
}

// sharedRead is where adapting a history stands after some of its records: the events so far,
// the steer inputs still waiting for the open tool calls to end, and what placing them needs.
struct DecodedEvents::sharedRead {
  // The records adapted: of a list of a lineage, how many; else the records themselves, held so
  // that their addresses name them.
  uint64_t lineage = 0;
  size_t count = 0;
  std::vector<store::RecordPtr> records;
  // The events so far, without the steer inputs still deferred, as the list handed out (changed in
  // place while no one else holds it) of its lineage.
  std::shared_ptr<runapi::EventHistory> out = std::make_shared<runapi::EventHistory>();
  uint64_t outLineage = 0;
  // room is at most how many events the read under way adds: one for each of its records, and the
  // steer inputs still deferred.
  size_t room = 0;
  // A list another holds (the session the last read was given to, which holds it until it is given
  // the next one) is copied with room for the read's own events alone: the next read finds it held
  // too and copies it again, so room for later turns would only stay unused in every list held.
  // A list no one else holds grows in place: once full, by what the read may add and a share more.
  runapi::EventHistory& events() {
    if (out.use_count() > 1) {
      auto copy = std::make_shared<runapi::EventHistory>();
      copy->reserve(out->size() + room);
      copy->assign(out->begin(), out->end());
      out = std::move(copy);
    } else if (out->size() == out->capacity()) {
      out->reserve(out->size() + room + out->size() / 16);
    }
    return *out;
  }
  std::map<std::string, std::string> steerInputs;
  std::set<std::string> askedSteers;  // the steer ids the consumed records looked up
  std::set<std::string> emitted, openToolCalls;
  std::vector<std::string> deferred;
  std::string group;
};

namespace {
// recordRef is one record as the adapting reads it, of either form: a store's record, or a stored
// item as a shared read hands it out (its place in the list is its seq).
struct recordRef {
  const std::string& type;
  const std::string& data;
  std::string group, message;  // empty when none
  int64_t seq = 0;
};
recordRef refOf(const store::EventRecord& r) { return {r.EventType, r.Data.str(), r.GroupID, r.MessageID, r.Seq}; }
recordRef refOf(const store::rollout::RolloutItem& it, size_t place) {
  return {it.Type, it.Content, it.GroupID > 0 ? std::to_string(it.GroupID) : std::string(),
          it.ID > 0 ? std::to_string(it.ID) : std::string(), static_cast<int64_t>(place)};
}

// adaptRecord is adaptHistoryRecord; holder, when given, is the shared record that record is.
base::Result<EventPtr> adaptRecord(const std::string& sessionID, const recordRef& record, DecodedEvents* decoded,
                                   const store::RecordPtr& holder) {
  // 1: a legacy marker becomes a hidden environment component; an invalid one is dropped.
  if (auto legacy = history::LegacyHostEnvironmentMarker(record.type, record.data); legacy.Marker) {
    if (!legacy.Valid) return EventPtr();
    auto end = std::make_shared<agui::ComponentEnd>();
    end->Type = "c_custom";
    end->ID = record.message.empty() ? stableLegacySystemInjectID(sessionID, legacy.Context, record.group, record.seq)
                                     : record.message;
    end->ParentID = record.group;
    end->GroupID = record.group;
    end->FullContent = agui::RawJSON{envContextMessage(legacy.Context)};
    return EventPtr(std::move(end));
  }
  if (auto raw = history::RawHostEnvironmentContext(record.type, record.data); raw.Found) {
    return EventPtr(std::make_shared<agui::UserInput>(raw.Context));
  }
  auto ev = decoded ? decoded->Decode(record.type, record.data, holder) : history::DecodeEvent(record.type, record.data);
  if (!ev) return std::unexpected(ev.error());
  if (const auto* start = agui::As<agui::ComponentStart>(ev->get()); start && agui::ComponentKindOf(start->Type) == agui::ComponentKind::TokenUsage)
    return EventPtr();
  if (const auto* end = agui::As<agui::ComponentEnd>(ev->get()); end && agui::ComponentKindOf(end->Type) == agui::ComponentKind::TokenUsage)
    return EventPtr();
  return *ev;
}
}  // namespace

base::Result<EventPtr> adaptHistoryRecord(const std::string& sessionID, const store::EventRecord& record,
                                          DecodedEvents* decoded) {
  return adaptRecord(sessionID, refOf(record), decoded, nullptr);
}

namespace {

std::optional<recordRef> recordAt(const std::vector<store::EventRecord>& records, size_t i) { return refOf(records[i]); }
std::optional<recordRef> recordAt(const std::vector<store::RecordPtr>& records, size_t i) {
  if (!records[i]) return std::nullopt;
  return refOf(*records[i], i);
}

// adaptOne is adaptHistoryRecord of the i-th record, kept by decoded when it is shared.
base::Result<EventPtr> adaptOne(const std::string& sessionID, const std::vector<store::EventRecord>& records,
                                size_t i, DecodedEvents* decoded) {
  return adaptHistoryRecord(sessionID, records[i], decoded);
}
base::Result<EventPtr> adaptOne(const std::string& sessionID, const std::vector<store::RecordPtr>& records,
                                size_t i, DecodedEvents* decoded) {
  const store::RecordPtr& rec = records[i];
  if (!decoded) return adaptRecord(sessionID, refOf(*rec, i), nullptr, nullptr);
  if (auto kept = decoded->Adapted(rec, i)) return *kept;
  auto ev = adaptRecord(sessionID, refOf(*rec, i), decoded, rec);
  if (ev) decoded->KeepAdapted(rec, i, *ev);
  return ev;
}

using adaptState = DecodedEvents::sharedRead;

// collectSteers is step 1 over records[from:]: the inputs of the accepted steers. changesKept
// tells whether one of them is a steer that st's records already looked up.
template <class Records>
base::Error collectSteers(const Records& records, size_t from, adaptState& st, bool* changesKept) {
  for (size_t i = from; i < records.size(); ++i) {
    const std::optional<recordRef> at = recordAt(records, i);
    if (!at) continue;
    const recordRef& rec = *at;
    if (rec.type != "steer.accepted") continue;
    auto ev = history::DecodeEvent(rec.type, rec.data);
    if (!ev) return base::Errorf("decode steer accepted %d: %w", rec.seq, ev.error());
    const auto* accepted = agui::As<agui::SteerAccepted>(ev->get());
    if (!accepted)
      return base::New(base::Sprintf("decode steer accepted %d: unexpected event %s", rec.seq,
                                     base::DemangleTypeName(typeid(**ev).name())));
    if (accepted->SteerID.empty()) continue;
    if (changesKept && st.askedSteers.contains(accepted->SteerID)) *changesKept = true;
    st.steerInputs[accepted->SteerID] = accepted->AgentInput;
  }
  return {};
}

void flushDeferred(runapi::EventHistory& out, std::vector<std::string>& deferred) {
  for (auto& in : deferred) out.push_back(std::make_shared<agui::UserInput>(std::move(in)));
  deferred.clear();
}

// placeEvents is step 2 over records[from:], going on from st.
template <class Records>
base::Error placeEvents(const std::string& sessionID, const Records& records, size_t from, adaptState& st,
                        DecodedEvents* decoded) {
  for (size_t i = from; i < records.size(); ++i) {
    const std::optional<recordRef> at = recordAt(records, i);
    if (!at) continue;
    const recordRef& rec = *at;
    if (!st.group.empty() && !rec.group.empty() && rec.group != st.group) {
      if (!st.deferred.empty()) flushDeferred(st.events(), st.deferred);
      st.openToolCalls.clear();
    }
    if (!rec.group.empty()) st.group = rec.group;
    if (rec.type == "steer.failed" || rec.type == "steer.accepted") continue;
    if (rec.type == "steer.consumed") {
      auto ev = history::DecodeEvent(rec.type, rec.data);
      if (!ev) return base::Errorf("decode steer consumed %d: %w", rec.seq, ev.error());
      const auto* consumed = agui::As<agui::SteerConsumed>(ev->get());
      if (!consumed)
        return base::New(base::Sprintf("decode steer consumed %d: unexpected event %s", rec.seq,
                                       base::DemangleTypeName(typeid(**ev).name())));
      st.askedSteers.insert(consumed->SteerID);
      auto input = st.steerInputs.find(consumed->SteerID);
      if (st.emitted.contains(consumed->SteerID) || input == st.steerInputs.end()) continue;
      st.emitted.insert(consumed->SteerID);
      if (st.openToolCalls.empty()) {
        st.events().push_back(std::make_shared<agui::UserInput>(input->second));
      } else {
        st.deferred.push_back(input->second);
      }
      continue;
    }
    auto ev = adaptOne(sessionID, records, i, decoded);
    if (!ev) return base::Errorf("decode history event %d: %w", rec.seq, ev.error());
    if (!*ev) continue;
    st.events().push_back(*ev);
    if (const auto* start = agui::As<agui::ComponentStart>(ev->get()); start && agui::ComponentKindOf(start->Type) == agui::ComponentKind::ToolCall) {
      st.openToolCalls.insert(start->ID);
    } else if (const auto* end = agui::As<agui::ComponentEnd>(ev->get());
               end && agui::ComponentKindOf(end->Type) == agui::ComponentKind::ToolCall) {
      st.openToolCalls.erase(end->ID);
      if (st.openToolCalls.empty() && !st.deferred.empty()) flushDeferred(st.events(), st.deferred);
    }
  }
  return {};
}

template <class Records>
base::Result<runapi::EventHistory> adaptAll(const std::string& sessionID, const Records& records,
                                            DecodedEvents* decoded) {
  adaptState st;
  if (base::Error err = collectSteers(records, 0, st, nullptr)) return std::unexpected(err);
  st.events().reserve(records.size());
  if (base::Error err = placeEvents(sessionID, records, 0, st, decoded)) return std::unexpected(err);
  flushDeferred(st.events(), st.deferred);
  return std::move(st.events());
}

// beginsWith tells whether records begin with the very records of kept.
bool beginsWith(const std::vector<store::RecordPtr>& records, const std::vector<store::RecordPtr>& kept) {
  if (records.size() < kept.size()) return false;
  for (size_t i = 0; i < kept.size(); ++i)
    if (records[i] != kept[i]) return false;
  return true;
}

// goesOn tells whether records (of the lineage) begin with the records a kept pass went over
// (keptCount of keptLineage, or keptRecords themselves): by the lineage when either has one, else
// by the very records.
bool goesOn(const std::vector<store::RecordPtr>& records, uint64_t lineage, uint64_t keptLineage, size_t keptCount,
            const std::vector<store::RecordPtr>& keptRecords) {
  if (lineage != 0 || keptLineage != 0) return lineage == keptLineage && keptCount <= records.size();
  return beginsWith(records, keptRecords);
}

template <class Records>
std::optional<adk::sandbox::tokenusage::ContextSnapshot> latestTokenUsage(const Records& records) {
  for (size_t i = records.size(); i > 0; --i) {
    const std::optional<recordRef> rec = recordAt(records, i - 1);
    if (!rec || rec->type != "component.end") continue;
    auto ev = history::DecodeEvent(rec->type, rec->data);
    if (!ev) continue;
    const auto* end = agui::As<agui::ComponentEnd>(ev->get());
    if (!end || agui::ComponentKindOf(end->Type) != agui::ComponentKind::TokenUsage) continue;
    if (auto snapshot = adk::sandbox::tokenusage::DecodeContext(rawContent(end->FullContent))) return snapshot;
  }
  return std::nullopt;
}

}  // namespace

base::Result<runapi::EventHistory> adaptHistoryRecords(const std::string& sessionID,
                                                          const std::vector<store::EventRecord>& records,
                                                          DecodedEvents* decoded) {
  return adaptAll(sessionID, records, decoded);
}

base::Result<runapi::EventHistory> adaptSharedHistoryRecords(const std::string& sessionID,
                                                             const std::vector<store::RecordPtr>& records,
                                                             DecodedEvents* decoded) {
  if (!decoded) return adaptAll(sessionID, records, decoded);
  auto out = adaptSharedRecordList(
      sessionID, store::SharedRecordList{.Records = std::make_shared<const std::vector<store::RecordPtr>>(records)},
      decoded);
  if (!out) return std::unexpected(out.error());
  return out->List();
}

base::Result<runapi::SharedEventHistory> adaptSharedRecordList(const std::string& sessionID,
                                                               const store::SharedRecordList& list,
                                                               DecodedEvents* decoded) {
  const std::vector<store::RecordPtr>& records = *list.Records;
  if (!decoded) {
    auto all = adaptAll(sessionID, records, decoded);
    if (!all) return std::unexpected(all.error());
    return runapi::SharedEventHistory(std::move(*all));
  }
  // The records the last read ended with, followed by others: the adapting goes on from its end,
  // in the last read's own state (no one else holds it). A steer accepted after them that they
  // looked up would have placed their events otherwise.
  std::shared_ptr<adaptState> next;
  size_t from = 0;
  if (auto last = decoded->TakeLastRead(); last && goesOn(records, list.Lineage, last->lineage, last->count, last->records)) {
    next = std::move(last);
    bool changesKept = false;
    if (base::Error err = collectSteers(records, next->count, *next, &changesKept)) return std::unexpected(err);
    if (!changesKept) from = next->count;
  }
  if (!next) next = std::make_shared<adaptState>();
  if (from == 0) {
    *next = adaptState{};
    if (base::Error err = collectSteers(records, 0, *next, nullptr)) return std::unexpected(err);
    next->events().reserve(records.size());
    next->outLineage = store::NewLineage();
  }
  next->room = records.size() - from + next->deferred.size();
  if (base::Error err = placeEvents(sessionID, records, from, *next, decoded)) return std::unexpected(err);
  // The records of a lineage are named by it; others are kept (only the ones after those records
  // began with are added).
  next->lineage = list.Lineage;
  next->count = records.size();
  if (list.Lineage != 0) {
    next->records.clear();
  } else if (from == 0) {
    next->records = records;
  } else {
    next->records.insert(next->records.end(), records.begin() + std::ptrdiff_t(from), records.end());
  }
  // The steer inputs still deferred come last: the list handed out then is a copy with them, of
  // no lineage (the next read may place them elsewhere).
  runapi::SharedEventHistory out(next->out, next->outLineage);
  if (!next->deferred.empty()) {
    runapi::EventHistory events;
    events.reserve(next->out->size() + next->deferred.size());
    events = *next->out;
    std::vector<std::string> deferred = next->deferred;
    flushDeferred(events, deferred);
    out = runapi::SharedEventHistory(std::move(events));
  }
  decoded->KeepRead(std::move(next), from > 0);
  return out;
}

std::optional<adk::sandbox::tokenusage::ContextSnapshot> latestTokenUsageContext(
    const std::vector<store::EventRecord>& records) {
  return latestTokenUsage(records);
}

std::optional<adk::sandbox::tokenusage::ContextSnapshot> latestSharedTokenUsageContext(
    const std::vector<store::RecordPtr>& records, DecodedEvents* decoded) {
  if (!decoded) return latestTokenUsage(records);
  return latestSharedTokenUsageContext(
      store::SharedRecordList{.Records = std::make_shared<const std::vector<store::RecordPtr>>(records)}, decoded);
}

std::optional<adk::sandbox::tokenusage::ContextSnapshot> latestSharedTokenUsageContext(
    const store::SharedRecordList& list, DecodedEvents* decoded) {
  const std::vector<store::RecordPtr>& records = *list.Records;
  if (!decoded) return latestTokenUsage(records);
  // Records that begin with the records the last look-up went over (of its lineage, or the very
  // records): only the ones after them are read, and the newest snapshot among them replaces the
  // one found before.
  DecodedEvents::usageScan scan = decoded->TakeUsageScan();
  if (!goesOn(records, list.Lineage, scan.lineage, scan.count, scan.records)) scan = {};
  const size_t from = scan.count;
  for (size_t i = records.size(); i > from; --i) {
    const store::RecordPtr& rec = records[i - 1];
    if (!rec || rec->Type != "component.end") continue;
    auto ev = decoded->Decode(rec->Type, rec->Content, rec);
    if (!ev) continue;
    const auto* end = agui::As<agui::ComponentEnd>(ev->get());
    if (!end || agui::ComponentKindOf(end->Type) != agui::ComponentKind::TokenUsage) continue;
    if (auto snapshot = adk::sandbox::tokenusage::DecodeContext(rawContent(end->FullContent))) {
      scan.usage = std::move(snapshot);
      break;
    }
  }
  scan.lineage = list.Lineage;
  scan.count = records.size();
  if (list.Lineage != 0) scan.records.clear();
  else scan.records.insert(scan.records.end(), records.begin() + std::ptrdiff_t(from), records.end());
  std::optional<adk::sandbox::tokenusage::ContextSnapshot> out = scan.usage;
  decoded->KeepUsageScan(std::move(scan));
  return out;
}

}  // namespace quillo::core::runs
