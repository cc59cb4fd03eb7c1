// What the operator's handler files share: the future and the payload readers.
#pragma once

#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/signal.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator.h"

namespace quillo::core::agent {

// future is resolved once, by the handler or by the end of the operation's context.
class LocalOperator::future final : public adk::extagent::common::Future {
 public:
  void resolve(OpValue v, base::Error err = {}, base::Error metricErr = {}) {
    std::call_once(once_, [&] {
      val_ = std::move(v);
      err_ = std::move(err);
      metricErr_ = std::move(metricErr);
      done_.Fire();
    });
  }
  void resolveMap(Json m, base::Error metricErr = {});
  base::Result<OpValue> Result() override {
    done_.Wait();
    if (err_) return std::unexpected(err_);
    return val_;
  }
  bool resolved() const { return done_.Fired(); }
  void wait() const { done_.Wait(); }
  // Read only once resolved.
  const OpValue& value() const { return val_; }
  const base::Error& err() const { return err_; }
  const base::Error& metricErr() const { return metricErr_; }

 private:
  std::once_flag once_;
  base::Signal done_;
  OpValue val_;
  base::Error err_;
  base::Error metricErr_;
};

// runTyped runs one typed operation as end and execute run one through NewOperation.
template <class R, class F>
base::Result<R> LocalOperator::runTyped(const base::Context& ctx, std::string_view kind, F&& work) {
  {
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(base::New("operator is closed"));
  }
  touchSessionTimeout();
  const base::Time start = clock_.Now();
  // As through NewOperation: an ended context is the operation's outcome, whatever the work did.
  base::Error err = ctx.Err();
  base::Error metricErr;
  R out;
  if (!err) {
    out = work(metricErr);
    err = ctx.Err();
  }
  recordOutcome(ctx, kind, start, err, metricErr,
                err || metricErr ? std::string() : std::string(base::TrimSpace(out.Err)));
  if (err) return std::unexpected(err);
  return out;
}

// typedAnswer is a typed operation's answer, resolved once, by the work or by the end of its context.
template <class R>
struct typedAnswer {
  void resolve(R v, base::Error err, base::Error metricErr = {}) {
    std::call_once(once, [&] {
      val = std::move(v);
      this->err = std::move(err);
      this->metricErr = std::move(metricErr);
      done.Fire();
    });
  }
  std::once_flag once;
  base::Signal done;
  R val{};
  base::Error err, metricErr;
};

// runTask runs one typed operation on a task of its own, as end and execute run one through
// NewOperation: the caller gets the context's error as soon as the context ends, whatever the
// work does, and the work's outcome is recorded when it ends. On a full pool the caller runs the
// work itself (then it returns as the work ends). The work owns what it reads; it
// returns R or base::Result<R>.
template <class R, class F>
base::Result<R> LocalOperator::runTask(const base::Context& ctx, std::string_view kind, F work) {
  {
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(base::New("operator is closed"));
  }
  touchSessionTimeout();
  auto answer = std::make_shared<typedAnswer<R>>();
  auto sub = std::make_shared<base::Subscription>(
      base::AfterFunc(ctx, [answer, ctx] { answer->resolve(R{}, ctx.Err()); }));
  auto body = [this, ctx, kind, answer, sub, work = std::move(work)]() mutable {
    const base::Time start = clock_.Now();
    base::Error metricErr;
    // The work answers a record, or an error that is the operation's outcome.
    base::Result<R> out = work(ctx, metricErr);
    std::string businessText(out ? base::TrimSpace(out->Err) : std::string_view());
    base::Error workErr = out ? base::Error() : out.error();
    answer->resolve(out ? std::move(*out) : R{}, std::move(workErr), std::move(metricErr));
    sub.reset();
    const bool failed = answer->err || answer->metricErr;
    recordOutcome(ctx, kind, start, answer->err, answer->metricErr,
                  failed ? std::string() : std::move(businessText));
  };
  // The work goes to a thread of the pool that takes it at once; with none free (a burst of tool
  // calls) the caller runs it itself instead of waiting for a task queued behind the pool's, which
  // would hold its own thread and one more for the work. The caller then returns when the work does
  // (it honours the context), its outcome the context's error where that ended first.
  auto shared = std::make_shared<decltype(body)>(std::move(body));
  sub.reset();
  if (!tasks_.TryGo([shared](const base::Context&) { (*shared)(); })) (*shared)();
  answer->done.Wait();
  if (answer->err) return std::unexpected(answer->err);
  return std::move(answer->val);
}

namespace internal {

// BusinessFailure is the failure text an answer reports, trimmed, as the operation's records count it.
std::string BusinessFailure(const OpValue& v);

// Relayed is an answer passed on as it came, with the failure it reports.
adk::extagent::common::RelayedAnswer Relayed(Json answer);

// The payloads a host operation brings are read with the record codec, leniently as the
// operator always read them: a member of the wrong kind is left empty (and listed in mismatches
// for the operations that refuse it).

// LenientInt is an integer member: an integer, or a number with a fraction cut toward zero; any
// other value (or a number out of range) is none, its type named as the host's refusals name it.
struct LenientInt {
  std::optional<int64_t> Value;
  bool Present = false;      // a member that is not null
  std::string Type = "<nil>";  // "string", "bool", "int", "float64", "map[string]interface {}", ...
  base::Error UnmarshalJSON(std::string_view raw);
  std::string MarshalJSON() const;
};

// FloatOnly is a number member written with a fraction or an exponent (an integer is none).
struct FloatOnly {
  std::optional<double> Value;
  base::Error UnmarshalJSON(std::string_view raw);
  std::string MarshalJSON() const;
};

// PayloadText encodes a payload for the record codec: a floating-point number keeps a fraction
// ("5.0"), so a FloatOnly member still tells it from an integer.
std::string PayloadText(const Json& doc);
// ObjectDoc is the payload's document when it is a JSON object, else null.
const Json* ObjectDoc(const OpValue& v);
bool IsObject(const Json& doc);

// MapPayload reads a payload that is a JSON object; none for any other payload.
template <class T>
std::optional<T> MapPayload(const OpValue& v, std::vector<base::Error>* mismatches = nullptr) {
  const Json* d = ObjectDoc(v);
  if (!d) return std::nullopt;
  T out;
  (void)base::record::Unmarshal(PayloadText(*d), out, {.Mismatches = mismatches});  // lenient
  return out;
}

// DocRecord reads a document; one that is no object gives an empty record.
template <class T>
T DocRecord(const Json& doc, std::vector<base::Error>* mismatches = nullptr) {
  T out;
  if (IsObject(doc)) (void)base::record::Unmarshal(PayloadText(doc), out, {.Mismatches = mismatches});
  return out;
}

inline std::string TypeOf(const OpValue& v) { return v.TypeName(); }

// MismatchedAt: a member at this path, or inside it, had the wrong kind.
inline bool MismatchedAt(const std::vector<base::Error>& mismatches, std::string_view path) {
  for (const auto& e : mismatches) {
    const auto* m = base::As<base::record::TypeMismatch>(e);
    if (!m || !m->Path().starts_with(path)) continue;
    const std::string_view rest = std::string_view(m->Path()).substr(path.size());
    if (rest.empty() || rest.front() == '.' || rest.front() == '[') return true;
  }
  return false;
}

// AnswerJSON is an answer's JSON text (the document, or the record's JSON form); AnswerShown is
// the answer as a failure to decode it shows it: a text as it is, anything else as its JSON.
std::string AnswerJSON(const OpValue& v);
std::string AnswerShown(const OpValue& v);

// AnswerRecord reads an operation's answer into its result record as the execution-context
// adapter reads an answer of NewOperation: nothing is a failure of the work, a record of the type
// is taken as it is, a document is decoded, and one that does not decode is a failure naming it.
template <class T>
T AnswerRecord(const OpValue& v) {
  T out{};
  if (v.IsNone()) {
    out.Err = "操作响应为空";
    if constexpr (std::is_same_v<T, adk::extagent::common::SandboxBashResult>) out.ExitCode = -1;
    return out;
  }
  if (const T* rec = adk::extagent::common::RecordIn<T>(v)) return *rec;
  auto got = base::record::Decode<T>(AnswerJSON(v));
  if (got) return std::move(*got);
  out.Err = base::Sprintf("操作响应解析失败: %v, 响应: %s", got.error(), AnswerShown(v));
  return out;
}

}  // namespace internal
}  // namespace quillo::core::agent
