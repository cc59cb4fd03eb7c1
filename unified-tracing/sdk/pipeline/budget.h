// The value budget's cuts and fitters, and the message-list fitters, as the processor's encodings
// use them. Lengths are those of the compact JSON form: keys in byte order, no white space, <, > and
// & escaped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unified-tracing/sdk/pipeline/processor.h"

namespace unified_tracing::sdk::pipeline {

// ApplyValueBudget is one cut of a value by its key to at most limit bytes (0 or less, or a limit
// not below the length: unchanged).
struct Cut {
  std::string Text;
  bool Truncated = false;
  friend bool operator==(const Cut&, const Cut&) = default;
};
Cut ApplyValueBudget(const std::string& key, const std::string& value, int64_t limit);

namespace internal {

inline constexpr std::string_view CutMarker = "…[truncated]";  // 14 bytes
inline constexpr std::string_view BudgetExhaustedValue = "[redacted: value budget exhausted]";  // 34 bytes

// A fitter gives the value cut to a plain-byte limit (0 or less: unchanged); one serves all the
// trials of one value.
using Fitter = std::function<Cut(int64_t limit)>;
// An untruncated source gives the whole plain form, when it has one.
using Untruncated = std::function<std::optional<std::string>()>;

// The budget's switches, read at every encode: "off", "0" or "false" after trimming and lower-casing.
bool budgetOffFromEnv();
bool fastPathOffFromEnv();

BudgetedAttr fitAndEncodeString(const Processor* p, const std::string& key, const std::string& userID, Stage stage,
                                const Fitter& fitter, const Untruncated& untruncated);
otel::Attribute encodeWire(const Processor* p, const std::string& key, const std::string& plain,
                           const std::string& userID, Stage stage);
bool untruncatedWorthTrying(std::string_view value, int64_t wireLimit, Stage stage);
double worstCompressionRatio(std::string_view value);

Cut truncateGenericBytes(std::string_view s, int64_t n);
std::string truncateRunesToBytes(std::string_view s, int64_t n);
std::string truncateInvalidRunesToBytes(std::string_view s, int64_t n);

// newRawFitter is the fitter of a plain attribute by its key (the value parsed once).
Fitter newRawFitter(const std::string& key, const std::string& value);
// rawBudgeter builds its fitter at the first call that needs a cut.
class rawBudgeter {
 public:
  rawBudgeter(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  Cut prepare(int64_t limit);

 private:
  std::string key_;
  std::string value_;
  Fitter fitter_;
};

Cut truncateToolJSON(const std::string& value, int64_t limit);
Cut truncateSystemInstructionsJSON(const std::string& value, int64_t limit);

// A JSON object held as its members' raw values.
using RawMap = std::map<std::string, std::string>;
std::optional<std::string> encodeRawMap(const RawMap& m);
// splitJSONArray gives the raw elements of one JSON array.
std::optional<std::vector<std::string>> splitJSONArray(std::string_view raw);
std::optional<std::string> shrinkJSONValue(const std::string& raw, int64_t limit);
std::optional<std::string> shrinkJSONString(const std::string& trimmed, int64_t limit);
std::optional<std::string> shrinkJSONArray(const std::string& trimmed, int64_t limit);
std::optional<std::string> shrinkJSONObject(const std::string& trimmed, int64_t limit);
std::optional<std::string> shrinkJSONValues(RawMap& m, int64_t limit);
std::optional<std::string> shrinkJSONValuesToFit(RawMap& m, int64_t limit);
int64_t valueAllowance(const RawMap& m, const std::string& key, int64_t limit);

// textSlot is one cuttable text of a message list: its plain length and the length of its JSON
// string form (quotes included), computed only when asked.
struct textSlot {
  int64_t length = 0;
  std::function<int64_t()> marshaled;
};
// shrinkPlan gives a target length per slot (-1: left alone): the longest text levelled down to
// the next one, equal longest ones shrunk together.
std::vector<int64_t> shrinkPlan(const std::vector<textSlot>& slots, int64_t excess);
int64_t rawTarget(const textSlot& slot, int64_t excess);

// The message fitters.
Cut truncateMessagesJSON(const std::string& value, int64_t limit);
// squeezeSingleMessage shrinks one message (its encoded object) as JSON into "[...]" of at most
// limit bytes, else "[]"; none below 2 bytes.
std::optional<std::string> squeezeSingleMessage(const std::string& object, int64_t limit);
conventions::InputMessages minimalTypedMessages(const conventions::InputMessages& msgs, int64_t limit);

struct messagesTreeFitterImpl;
class messagesTreeFitter {
 public:
  static std::shared_ptr<messagesTreeFitter> New(const std::string& value);
  ~messagesTreeFitter();
  std::optional<Cut> fit(int64_t limit) const;
  Cut fitPlain(const std::string& value, int64_t limit) const;

 private:
  std::unique_ptr<messagesTreeFitterImpl> impl_;
};

class messagesBudgeter {
 public:
  explicit messagesBudgeter(const conventions::InputMessages& msgs) : msgs_(msgs) {}
  std::pair<conventions::InputMessages, bool> fit(int64_t limit);
  std::optional<std::string> untruncatedJSON();

 private:
  const std::string* encoded();
  const conventions::InputMessages& msgs_;
  bool encodedDone_ = false;
  std::optional<std::string> encoded_;
  bool treeDone_ = false;
  std::shared_ptr<messagesTreeFitter> tree_;
};

class outputMessagesBudgeter {
 public:
  explicit outputMessagesBudgeter(const conventions::OutputMessages& msgs) : msgs_(msgs) {}
  std::pair<conventions::OutputMessages, bool> fit(int64_t limit);
  std::optional<std::string> untruncatedSelectiveJSON() const;

 private:
  const conventions::OutputMessages& msgs_;
};

struct typedFit {
  conventions::InputMessages msgs;
  bool truncated = false;
  bool fits = false;
  bool squeezable = false;
};
typedFit fitTypedMessages(const conventions::InputMessages& msgs, int64_t limit);

// The selective writers: text-bearing parts of user, assistant and tool messages masked, inline
// images of user and system text replaced.
base::Result<std::string> encodeInputMessagesSelective(const conventions::InputMessages& msgs,
                                                       const sanitize::Sanitizer* s,
                                                       const std::set<std::string>& exempt);
base::Result<std::string> encodeOutputMessagesSelective(const conventions::OutputMessages& msgs,
                                                        const sanitize::Sanitizer* s,
                                                        const std::set<std::string>& exempt);
std::vector<conventions::Part> sanitizeParts(const std::vector<conventions::Part>& parts, bool flag,
                                             const std::string& role, const sanitize::Sanitizer* s);
conventions::JSONValue sanitizeAnyField(const conventions::JSONValue& v, const sanitize::Sanitizer* s);

}  // namespace internal
}  // namespace unified_tracing::sdk::pipeline
