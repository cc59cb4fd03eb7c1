// How a run reads its session's stored history: the records turned into the agent-UI events the
// next run rebuilds its model history from (steer inputs placed where the model saw them, legacy
// host-environment records as hidden system-inject components, token-usage components dropped),
// and the context snapshot the history ended with. Pure functions, but for what a session's
// DecodedEvents keeps of its last read.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adk/sandbox/tokenusage/tokenusage.h"
#include "base/error.h"
#include "quillo/core/runapi/expert_input.h"
#include "quillo/core/store/store.h"

namespace quillo::core::runs {

// DecodedEvents keeps what one session's last history read made of its records: the event each
// shared record adapted to, by the record (a store hands out the same record while it is stored
// at the same place, and neither it nor the event ever changes), and the event each record decoded
// to by its stored type and bytes (for a record read anew, as after a log was rewritten). The
// session's next run thus decodes only the records stored since. What a read no longer asked for
// goes at the end of the next one, and what a read that went on from the last one's end decoded
// goes at its own end (the events it placed are kept with that end).
// It also keeps where the last shared read ended (its records, or how many of a list of a
// lineage; the history made of them and what placing the steers needed): a read whose records
// begin with them (the very same records, or a list of the same lineage) adapts only the ones
// after them, unless one of those accepts a steer the kept part asked for (the kept part would
// then read otherwise). And it keeps the records its last token-usage look-up went over, so named,
// with the snapshot it found: a look-up over records that begin with them reads only the ones after.
class DecodedEvents {
 public:
  using EventPtr = std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>;
  // Decode is what a record's type and bytes decode to. holder, when given, is the shared record
  // they are the members of: what is kept refers to its bytes instead of a copy of them.
  base::Result<EventPtr> Decode(const std::string& eventType, const std::string& data,
                                const store::RecordPtr& holder = nullptr);
  // Adapted is what adaptHistoryRecord made of rec at place (its seq) for this session, when this
  // keeps it.
  std::optional<EventPtr> Adapted(const store::RecordPtr& rec, size_t place);
  void KeepAdapted(const store::RecordPtr& rec, size_t place, EventPtr ev);
  // EndRead drops what was kept and not asked for since the last EndRead. After a read that went
  // on from the last one's end, everything its kept part held is still asked for.
  void EndRead();
  // ReadMu is held by a read from its adapting to its EndRead: two reads of one session (one a
  // cancelled run's, the other its next run's) never interleave.
  std::mutex& ReadMu() { return readMu_; }

  // The state a shared read ended in (defined with the adapting).
  struct sharedRead;
  // TakeLastRead takes the state the last read ended in, for the read under way to go on from in
  // place; KeepRead keeps it again.
  std::shared_ptr<sharedRead> TakeLastRead();
  // KeepRead keeps a successful read's end; resumed tells whether it went on from the last one.
  void KeepRead(std::shared_ptr<sharedRead> read, bool resumed);
  // usageScan is the records a token-usage look-up went over (of a list of a lineage, how many;
  // else the records) and the snapshot it found in them.
  struct usageScan {
    uint64_t lineage = 0;
    size_t count = 0;
    std::vector<store::RecordPtr> records;
    std::optional<adk::sandbox::tokenusage::ContextSnapshot> usage;
  };
  // TakeUsageScan takes the last look-up's scan, for the one under way to go on from; KeepUsageScan
  // keeps it again.
  usageScan TakeUsageScan();
  void KeepUsageScan(usageScan scan);

 private:
  // A stored record is looked up by its type and bytes as they are, without a key made of them.
  struct storedRef {
    std::string_view type, data;
    friend bool operator==(const storedRef&, const storedRef&) = default;
  };
  // keptEvent is a decoded event with what holds the bytes it is found by: the shared record they
  // are of, or a copy of them (the type, then the data). adapts: what that record adapted to, when
  // it is this very event or nothing (a token-usage component), so that it is kept for the record
  // here, and not again by its address.
  struct keptEvent {
    store::RecordPtr record;
    std::unique_ptr<const std::string> bytes;
    // event is dropped once its record is known to adapt to nothing: nothing placed refers to it,
    // and a decode asked for again (a read that starts over) makes it anew.
    mutable EventPtr event;
    uint32_t typeSize = 0;  // of bytes
    enum class adapted : uint8_t { unknown, asDecoded, toNothing };
    mutable adapted adapts = adapted::unknown;
    storedRef ref() const;
  };
  // An entry is its own key: the set finds it by the bytes it holds.
  struct keyHash {
    using is_transparent = void;
    size_t operator()(const storedRef& r) const noexcept;
    size_t operator()(const keptEvent& e) const noexcept { return (*this)(e.ref()); }
  };
  struct keyEqual {
    using is_transparent = void;
    static storedRef refOf(const storedRef& r) { return r; }
    static storedRef refOf(const keptEvent& e) { return e.ref(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return refOf(a) == refOf(b);
    }
  };
  using keptMap = std::unordered_set<keptEvent, keyHash, keyEqual>;

  std::mutex mu_;
  std::mutex readMu_;
  keptMap asked_, before_;
  // adapted_ holds each record (so that its address names it) with its event, when its bytes and
  // the record do not keep what it adapted to (a legacy record, a record whose bytes another record
  // decoded first), and the place it was at (a legacy record without a message id is named by
  // it); read_ stamps the read that last asked for it.
  struct adaptedEvent {
    store::RecordPtr record;
    EventPtr event;
    uint64_t read = 0;
    size_t place = 0;
  };
  std::unordered_map<const store::rollout::RolloutItem*, adaptedEvent> adapted_;
  uint64_t read_ = 1;
  std::shared_ptr<sharedRead> last_;
  bool resumed_ = false;  // the read under way went on from last_'s
  usageScan usage_;
};

// adaptHistoryRecords turns a session's records into the events of its history, in record order
// with the steer inputs moved: a steer consumed while a tool call of its group was open follows
// the end of the last open tool call, or comes just before the first record of the next group, or
// last. Fails as a whole on the first record that cannot be decoded.
// With decoded, the records it kept are not decoded again (it keeps those of this read).
base::Result<runapi::EventHistory> adaptHistoryRecords(const std::string& sessionID,
                                                          const std::vector<store::EventRecord>& records,
                                                          DecodedEvents* decoded = nullptr);
// adaptSharedHistoryRecords is adaptHistoryRecords of shared records: decoded keeps the event of
// each record by the record itself.
base::Result<runapi::EventHistory> adaptSharedHistoryRecords(const std::string& sessionID,
                                                             const std::vector<store::RecordPtr>& records,
                                                             DecodedEvents* decoded = nullptr);

// adaptSharedRecordList is adaptSharedHistoryRecords of a shared list: with decoded, a list of the
// lineage of the last read's goes on from where that read ended without looking at the records it
// went over, and the events are the list that read handed out, extended (a list of its own
// lineage, unless steer inputs still deferred end it).
base::Result<runapi::SharedEventHistory> adaptSharedRecordList(const std::string& sessionID,
                                                               const store::SharedRecordList& records,
                                                               DecodedEvents* decoded = nullptr);

// adaptHistoryRecord adapts one record; a null event is a record that produces nothing.
base::Result<std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>> adaptHistoryRecord(
    const std::string& sessionID, const store::EventRecord& record, DecodedEvents* decoded = nullptr);

// stableLegacySystemInjectID names a legacy host-environment record without a message id:
// "system-inject-" and the first 12 bytes (24 hex digits) of the SHA-256 of the compact JSON
// {"session_id","group_id","seq","context"}. The same record always gets the same id.
std::string stableLegacySystemInjectID(const std::string& sessionID, const std::string& context,
                                       const store::EventRecord& record);
// Of a record of the group groupID (empty: none) at place seq.
std::string stableLegacySystemInjectID(const std::string& sessionID, const std::string& context,
                                       std::string_view groupID, int64_t seq);

// latestTokenUsageContext is the context snapshot of the newest "c_token_usage" component end
// whose content holds one; records that do not decode are passed over.
std::optional<adk::sandbox::tokenusage::ContextSnapshot> latestTokenUsageContext(
    const std::vector<store::EventRecord>& records);
// With decoded, the records are decoded through it and the snapshot of the record found is kept.
std::optional<adk::sandbox::tokenusage::ContextSnapshot> latestSharedTokenUsageContext(
    const std::vector<store::RecordPtr>& records, DecodedEvents* decoded = nullptr);
// Of a shared list, a look-up goes on from the last one's end by the list's lineage.
std::optional<adk::sandbox::tokenusage::ContextSnapshot> latestSharedTokenUsageContext(
    const store::SharedRecordList& records, DecodedEvents* decoded = nullptr);

}  // namespace quillo::core::runs
