#include "nex/fulllink/log/log.h"

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "nex/fulllink/internal/metrics/metrics.h"
#include "nex/fulllink/internal/stacktrace/stacktrace.h"
#include "nex/fulllink/metactx/metactx.h"
#include "nex/fulllink/pkg/jsonlog/jsonlog.h"
#include "nex/fulllink/pkg/limiter/limiter.h"
#include "nex/fulllink/pkg/sanitizer/sanitizer.h"
#include "nex/fulllink/pkg/syncer/syncer.h"

namespace nex::fulllink::log {

namespace detail {
struct recordState {
  std::shared_ptr<Logger> l;
  std::optional<base::Context> ctx;
  std::vector<types::Value> fields;
  bool bAddStack = false;
  int stackOffset = 0;
  bool bDisableCaller = false;
  bool skipSanitize = false;

  void reset() {
    l.reset();
    ctx.reset();
    fields.clear();
    bAddStack = bDisableCaller = skipSanitize = false;
    stackOffset = 0;
  }
};
}  // namespace detail

namespace {

namespace metrics = nex::fulllink::internal::metrics;

constexpr size_t kMaxPooled = 64;

// Per-thread pools of records and field lists: a log call costs no allocation once warm.
struct pools {
  std::vector<detail::recordState*> records;
  std::vector<std::vector<types::Value>*> fieldLists;
  ~pools() {
    for (auto* r : records) delete r;
    for (auto* f : fieldLists) delete f;
  }
};

pools& localPools() {
  thread_local pools p;
  return p;
}

detail::recordState* getRecord() {
  auto& p = localPools().records;
  if (p.empty()) {
    auto* r = new detail::recordState();
    r->fields.reserve(16);
    return r;
  }
  auto* r = p.back();
  p.pop_back();
  return r;
}

void putRecord(detail::recordState* r) {
  r->reset();
  auto& p = localPools().records;
  if (p.size() >= kMaxPooled) {
    delete r;
  } else {
    p.push_back(r);
  }
}

// fieldList borrows a pooled list for the life of one record.
class fieldList {
 public:
  fieldList() {
    auto& p = localPools().fieldLists;
    if (p.empty()) {
      v_ = new std::vector<types::Value>();
      v_->reserve(32);
    } else {
      v_ = p.back();
      p.pop_back();
    }
  }
  ~fieldList() {
    v_->clear();
    auto& p = localPools().fieldLists;
    if (p.size() >= kMaxPooled) {
      delete v_;
    } else {
      p.push_back(v_);
    }
  }
  std::vector<types::Value>& operator*() { return *v_; }
  std::vector<types::Value>* operator->() { return v_; }

 private:
  std::vector<types::Value>* v_;
};

// prefixReserved gives every text key at an even position that is reserved the prefix "u_".
void prefixReserved(std::span<types::Value> pairs) {
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (pairs[i].IsString() && types::IsReservedKey(pairs[i].AsString()))
      pairs[i] = types::Value("u_" + pairs[i].AsString());
  }
}

const base::Context& background() {
  static const base::Context* bg = new base::Context();
  return *bg;
}

bool skippedValue(const types::Value& v) { return v.IsEmpty(); }

}  // namespace

// --- options -----------------------------------------------------------------------------------

Options WithStackLevel(Level l) {
  return [l](options& o) { o.StackLevel = l; };
}
Options WithCallerEnable(bool on) {
  return [on](options& o) { o.CallerEnable = on; };
}
Options WithObsDyeingLogEnable(bool on) {
  return [on](options& o) { o.ObsDyeingLogEnable = on; };
}
Options WithSamplingEnable(bool on) {
  return [on](options& o) { o.SamplingEnable = on; };
}
Options WithSamplingConfig(std::optional<SamplingConfig> c) {
  return [c](options& o) { o.SamplingConfig = c; };
}
Options WithMaxLogSizeInBytesOfInfo(int n) {
  return [n](options& o) { o.MaxLogSizeInBytesOfInfo = n; };
}
Options WithMaxLogSizeInBytesOfDebug(int n) {
  return [n](options& o) { o.MaxLogSizeInBytesOfDebug = n; };
}
Options WithOverwriteReservedKeyEnable(bool on) {
  return [on](options& o) { o.OverwriteReservedKeyEnable = on; };
}
Options WithContextSamplerConfig(ContextSamplerConfig c) {
  return [c](options& o) { o.ContextSamplerConfig = c; };
}
Options WithClock(const base::Clock* clock) {
  return [clock](options& o) { o.Clock = clock; };
}

types::Value Value(const base::Context& ctx, const types::Value& v) {
  switch (v.kind()) {
    case types::Value::Kind::CtxValuer:
      return v.AsCtxValuer()(ctx);
    case types::Value::Kind::FmtMsg: {
      const types::FmtMsg& m = v.AsFmtMsg();
      bool needsContext = false;
      for (const auto& a : m.args) needsContext = needsContext || a.kind() == types::Value::Kind::CtxValuer;
      if (!needsContext) return types::Value(m.Format());
      types::FmtMsg resolved{m.format, {}};
      for (const auto& a : m.args) resolved.args.push_back(Value(ctx, a));
      return types::Value(resolved.Format());
    }
    default:
      return v;
  }
}

namespace {

std::shared_ptr<pkg::limiter::Sampler> newSampler(const options& o) {
  if (!o.SamplingEnable || !o.SamplingConfig) return nullptr;
  return std::make_shared<pkg::limiter::Sampler>(
      o.SamplingConfig->Initial, o.SamplingConfig->Thereafter,
      [](Level l, std::string_view, pkg::limiter::SamplingDecision d) {
        if (d == pkg::limiter::LogDropped) metrics::RecordDrop(types::String(l));
      },
      o.Clock);
}

}  // namespace

// --- Record ------------------------------------------------------------------------------------

Record::~Record() {
  if (s_) putRecord(s_);
}

void Record::appendFields(std::initializer_list<types::Value> pairs) {
  if (!s_) return;
  const size_t from = s_->fields.size();
  s_->fields.insert(s_->fields.end(), pairs.begin(), pairs.end());
  if (!s_->l || !s_->l->current().opt.OverwriteReservedKeyEnable) {
    prefixReserved(std::span<types::Value>(s_->fields).subspan(from));
  }
}

Record& Record::WithStack() {
  if (s_) s_->bAddStack = true;
  return *this;
}

Record& Record::WithDisableCaller() {
  if (s_) s_->bDisableCaller = true;
  return *this;
}

Record& Record::WithError(const base::Error& err) {
  if (s_ && err) {
    s_->fields.emplace_back("error");
    s_->fields.emplace_back(err);
  }
  return *this;
}

Record& Record::WithCallerSkipOffset(int n) {
  if (s_) s_->stackOffset = n;
  return *this;
}

Record& Record::SkipSanitize() {
  if (s_) s_->skipSanitize = true;
  return *this;
}

void Record::terminal(Level lvl, types::Value msg, const std::source_location& loc, const void* pc) {
  detail::recordState* s = std::exchange(s_, nullptr);
  if (!s) return;
  if (s->l) {
    if (s->fields.size() % 2 == 1) s->fields.emplace_back();
    s->fields.emplace_back("msg");
    s->fields.push_back(std::move(msg));
    if (s->skipSanitize) {
      s->fields.emplace_back("_safe_");
      s->fields.emplace_back("*");
    }
    s->l->log(s->ctx ? &*s->ctx : nullptr, lvl, s->fields, s->bAddStack, s->bDisableCaller, s->stackOffset,
              loc, pc);
  }
  putRecord(s);
}

[[gnu::noinline]] void Record::Trace(std::string_view msg, std::source_location loc) {
  terminal(TraceLevel, types::Value(msg), loc, __builtin_return_address(0));
}
[[gnu::noinline]] void Record::Debug(std::string_view msg, std::source_location loc) {
  terminal(DebugLevel, types::Value(msg), loc, __builtin_return_address(0));
}
[[gnu::noinline]] void Record::Info(std::string_view msg, std::source_location loc) {
  terminal(InfoLevel, types::Value(msg), loc, __builtin_return_address(0));
}
[[gnu::noinline]] void Record::Warn(std::string_view msg, std::source_location loc) {
  terminal(WarnLevel, types::Value(msg), loc, __builtin_return_address(0));
}
[[gnu::noinline]] void Record::Error(std::string_view msg, std::source_location loc) {
  terminal(ErrorLevel, types::Value(msg), loc, __builtin_return_address(0));
}

[[gnu::noinline]] void Record::logf(Level lvl, const FormatLoc& f, std::initializer_list<types::Value> args) {
  auto m = std::make_shared<types::FmtMsg>();
  m->format = std::string(f.format);
  m->args.assign(args.begin(), args.end());
  terminal(lvl, types::Value(std::shared_ptr<const types::FmtMsg>(std::move(m))), f.loc,
           __builtin_return_address(0));
}

// --- Logger ------------------------------------------------------------------------------------

Logger::~Logger() = default;

std::shared_ptr<Logger> newLogger(std::shared_ptr<types::LogSink> sink, std::initializer_list<Options> opts) {
  std::shared_ptr<Logger> l(new Logger());
  l->l_ = std::move(sink);
  auto s = std::make_unique<Logger::state>();
  for (const auto& o : opts) {
    if (o) o(s->opt);
  }
  s->kvaluers.emplace_back("traceid", types::CtxValuerFn([](const base::Context& ctx) {
                             return types::Value(metactx::GetTraceID(ctx));
                           }));
  s->kvaluers.emplace_back("spanid", types::CtxValuerFn([](const base::Context& ctx) {
                             return types::Value(metactx::GetSpanID(ctx));
                           }));
  s->sampler = newSampler(s->opt);
  l->publish(std::move(s));
  return l;
}

void Logger::publish(std::unique_ptr<state> s) {
  std::lock_guard lock(mu_);
  st_.store(s.get(), std::memory_order_release);
  states_.push_back(std::move(s));
}

options Logger::GetOptions() const { return current().opt; }

std::shared_ptr<Logger> Logger::copyWithSink(std::shared_ptr<types::LogSink> sink, std::string name) const {
  std::shared_ptr<Logger> l(new Logger());
  l->l_ = std::move(sink);
  l->name_ = std::move(name);
  l->lvl_.store(GetLevel());
  auto s = std::make_unique<state>(current());
  s->opt.OverwriteReservedKeyEnable = false;
  l->publish(std::move(s));
  return l;
}

std::shared_ptr<Logger> Logger::WithName(std::string_view name) {
  return copyWithSink(l_ ? l_->WithName(name) : nullptr, std::string(name));
}

Logger& Logger::WithOptions(std::initializer_list<Options> opts) {
  std::lock_guard edit(mu_);  // serialises edits; readers never take it
  auto s = std::make_unique<state>(current());
  for (const auto& o : opts) {
    if (o) o(s->opt);
  }
  if (s->opt.SamplingConfig) s->sampler = newSampler(s->opt);
  st_.store(s.get(), std::memory_order_release);
  states_.push_back(std::move(s));
  return *this;
}

Logger& Logger::WithCtxValuer(std::string_view key, types::Value v) {
  if (key.empty() || v.IsAbsent()) return *this;
  std::string k(key);
  if (types::IsReservedKey(k)) k = "u_" + k;
  std::lock_guard edit(mu_);
  auto s = std::make_unique<state>(current());
  bool replaced = false;
  for (auto& kv : s->kvaluers) {
    if (kv.Key() == k) {
      kv = KeyCtxValuer(k, std::move(v));
      replaced = true;
      break;
    }
  }
  if (!replaced) s->kvaluers.emplace_back(k, std::move(v));
  st_.store(s.get(), std::memory_order_release);
  states_.push_back(std::move(s));
  return *this;
}

std::shared_ptr<const pkg::sampler::ContextSampler> Logger::GetContextSampler() const {
  return current().opt.ContextSamplerConfig.Sampler;
}

base::Error Logger::Sync() { return l_ ? l_->Sync() : base::Error(); }
base::Error Logger::Close() { return l_ ? l_->Close() : base::Error(); }

Record Logger::newRecord() {
  detail::recordState* s = getRecord();
  s->l = shared_from_this();
  return Record(s);
}

Record Logger::WithCtx(const base::Context& ctx) {
  Record r = newRecord();
  r.s_->ctx = ctx;
  return r;
}

Record Logger::WithStack() {
  Record r = newRecord();
  r.s_->bAddStack = true;
  return r;
}

Record Logger::WithDisableCaller() {
  Record r = newRecord();
  r.s_->bDisableCaller = true;
  return r;
}

void Logger::levelLog(Level lvl, std::string_view msg, const std::source_location& loc, const void* pc) {
  const types::Value kvs[2] = {types::Value("msg"), types::Value(msg)};
  log(&background(), lvl, kvs, false, false, 0, loc, pc);
}

[[gnu::noinline]] void Logger::Trace(std::string_view msg, std::source_location loc) {
  levelLog(TraceLevel, msg, loc, __builtin_return_address(0));
}
[[gnu::noinline]] void Logger::Debug(std::string_view msg, std::source_location loc) {
  levelLog(DebugLevel, msg, loc, __builtin_return_address(0));
}
[[gnu::noinline]] void Logger::Info(std::string_view msg, std::source_location loc) {
  levelLog(InfoLevel, msg, loc, __builtin_return_address(0));
}
[[gnu::noinline]] void Logger::Warn(std::string_view msg, std::source_location loc) {
  levelLog(WarnLevel, msg, loc, __builtin_return_address(0));
}
[[gnu::noinline]] void Logger::Error(std::string_view msg, std::source_location loc) {
  levelLog(ErrorLevel, msg, loc, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::logf(Level lvl, const FormatLoc& f, std::initializer_list<types::Value> args) {
  // Cheap level test first: the message is neither copied nor formatted for a filtered record
  // (a dye mark can only be read from a request context, which level operations do not carry).
  if (lvl < GetLevel() || !l_) return;
  auto m = std::make_shared<types::FmtMsg>();
  m->format = std::string(f.format);
  m->args.assign(args.begin(), args.end());
  const types::Value kvs[2] = {types::Value("msg"),
                               types::Value(std::shared_ptr<const types::FmtMsg>(std::move(m)))};
  log(&background(), lvl, kvs, false, false, 0, f.loc, __builtin_return_address(0));
}

void Logger::log(const base::Context* ctx, Level lvl, std::span<const types::Value> kvs, bool addStack,
                 bool disableCaller, int stackOffset, const std::source_location& loc, const void* pc) {
  if (!l_) return;
  const state& st = current();
  const options& o = st.opt;
  const bool dyed = o.ObsDyeingLogEnable && ctx && lvl >= DebugLevel && metactx::HasObsLogDye(ctx);
  if (lvl < GetLevel() && !dyed) return;
  const std::string levelName = types::String(lvl);
  metrics::RecordTotal(levelName);

  const auto& cs = o.ContextSamplerConfig;
  if (cs.Sampler && cs.MinLevel <= lvl && lvl <= cs.MaxLevel && !dyed) {
    auto [flag, ok] = metactx::GetValue(ctx, "x-nex-log-sampled");
    if (ok && flag == "false") return;
  }
  metrics::RecordContextSampled(levelName);

  const size_t limit = static_cast<size_t>(
      std::max(lvl <= DebugLevel ? o.MaxLogSizeInBytesOfDebug : o.MaxLogSizeInBytesOfInfo, 0));
  if (o.SamplingEnable && st.sampler && !dyed) {
    std::string_view key;
    for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
      if (kvs[i].IsString() && kvs[i].AsString() == "msg") {
        const types::Value& v = kvs[i + 1];
        if (v.IsString()) {
          key = v.AsString();
        } else if (v.kind() == types::Value::Kind::FmtMsg) {
          key = v.AsFmtMsg().GetFormat();
        }
        break;
      }
    }
    if (key.size() > limit) key = key.substr(0, limit);
    if (st.sampler->Sample(lvl, key) == pkg::limiter::LogDropped) return;
  }

  // Prepare the message and fields.
  const base::Context& vctx = ctx ? *ctx : background();
  fieldList fields;
  for (const KeyCtxValuer& kv : st.kvaluers) {
    types::Value v = Value(vctx, kv.Valuer());
    if (v.IsAbsent() || skippedValue(v)) continue;
    fields->emplace_back(kv.Key());
    fields->push_back(std::move(v));
  }
  types::Value msgValue;
  std::string_view msg;
  for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
    types::Value v = Value(vctx, kvs[i + 1]);
    if (skippedValue(v)) continue;
    if (kvs[i].IsString() && kvs[i].AsString() == "msg") {
      msgValue = v.IsString() ? std::move(v) : types::Value(std::string());
      continue;
    }
    fields->push_back(kvs[i]);
    fields->push_back(std::move(v));
  }
  if (msgValue.IsString()) msg = msgValue.AsString();
  const bool wantCaller = o.CallerEnable && !disableCaller;
  const bool wantStack = addStack || lvl >= o.StackLevel;
  if (wantCaller || wantStack) {
    auto cs2 =
        nex::fulllink::internal::stacktrace::GetCallerAndStack(loc, pc, stackOffset, wantCaller, wantStack);
    if (!cs2.caller.empty()) {
      fields->emplace_back("caller");
      fields->emplace_back(std::move(cs2.caller));
    }
    if (!cs2.stack.empty()) {
      fields->emplace_back("stack");
      fields->emplace_back(std::move(cs2.stack));
    }
  }

  // Size limit: only the message and non-reserved text keys (with their text values) count.
  auto counted = [](const types::Value& k) { return k.IsString() && !types::IsReservedKey(k.AsString()); };
  int64_t size = static_cast<int64_t>(msg.size());
  for (size_t i = 0; i + 1 < fields->size(); i += 2) {
    const types::Value& k = (*fields)[i];
    if (!counted(k)) continue;
    size += static_cast<int64_t>(k.AsString().size());
    if ((*fields)[i + 1].IsString()) size += static_cast<int64_t>((*fields)[i + 1].AsString().size());
  }
  int64_t excess = size - static_cast<int64_t>(limit);
  if (excess > 0) {
    for (size_t i = 0; i + 1 < fields->size() && excess > 0; i += 2) {
      const types::Value& k = (*fields)[i];
      if (!counted(k)) continue;
      types::Value& v = (*fields)[i + 1];
      const int64_t len =
          static_cast<int64_t>(k.AsString().size() + (v.IsString() ? v.AsString().size() : 0));
      if (len > 256) {
        v = types::Value();
        excess -= len;
      }
    }
    if (excess > 0 && excess < static_cast<int64_t>(msg.size())) msg = msg.substr(0, msg.size() - excess);
    fields->emplace_back("_truncated");
    fields->emplace_back(true);
    metrics::RecordTruncation(levelName);
  }

  l_->Log(lvl, msg, *fields);
}

// --- default logger ----------------------------------------------------------------------------

namespace {

struct defaultPipeline {
  std::shared_ptr<pkg::syncer::AsyncWriteSyncer> async;
  std::unique_ptr<StatsTask> stats;
  std::mutex mu;
  bool shutdown = false;
};

defaultPipeline& pipeline() {
  static auto* p = new defaultPipeline();
  return *p;
}

std::atomic<std::shared_ptr<Logger>>& defaultHolder() {
  static auto* h = new std::atomic<std::shared_ptr<Logger>>();
  return *h;
}

std::mutex& defaultMu() {
  static auto* m = new std::mutex();
  return *m;
}

void startDefault() {
  auto& p = pipeline();
  auto sanitizing =
      std::make_shared<pkg::syncer::SanitizeWriteSyncer>(pkg::syncer::Stdout(), pkg::sanitizer::Default());
  p.async = pkg::syncer::NewAsyncWriteSyncer(sanitizing);
  SetDefaultLogger(pkg::jsonlog::NewJSONLogger(p.async, nullptr, background()));
  p.stats = StatsTask::Start(background(), std::chrono::seconds(10));
  std::atexit(ShutdownDefault);
}

void ensureDefault() {
  static const bool started = (startDefault(), true);
  (void)started;
}


}  // namespace

std::shared_ptr<Logger> Default() {
  ensureDefault();
  return defaultHolder().load(std::memory_order_acquire);
}

void SetDefaultLogger(std::shared_ptr<types::LogSink> sink) {
  if (!sink) return;
  std::lock_guard lock(defaultMu());
  std::shared_ptr<Logger> cur = defaultHolder().load();
  std::shared_ptr<Logger> next =
      cur ? cur->copyWithSink(std::move(sink), cur->name_) : newLogger(std::move(sink));
  defaultHolder().store(std::move(next), std::memory_order_release);
}

bool FlushDefault(std::chrono::milliseconds timeout) {
  ensureDefault();
  auto& p = pipeline();
  return p.async ? p.async->Flush(timeout) : true;
}

void ShutdownDefault() {
  auto& p = pipeline();
  std::unique_ptr<StatsTask> stats;
  {
    std::lock_guard lock(p.mu);
    if (p.shutdown) return;
    p.shutdown = true;
    stats = std::move(p.stats);
  }
  if (stats) stats->Stop();
  // An exit handler has no one to report to: a failed sync was printed by the writer itself, and the
  // default pipeline's output (standard output) has nothing to close.
  if (p.async) (void)p.async->Close();
}

void PrintLogStatsOnce() {
  auto s = std::make_shared<metrics::IntervalLogStats>(metrics::TakeIntervalStats());
  if (s->Drop + s->Truncate == 0) return;
  auto l = Default();
  if (!l) return;
  l->WithFields("log_rejects", std::shared_ptr<const types::JSONMarshaler>(std::move(s)))
      .Info("nex/log drop/truncate stats");
}

// --- statistics task ---------------------------------------------------------------------------

struct StatsTask::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  uint64_t ticks = 0;
  std::thread thread;
  base::Subscription ctxDone;
};

std::unique_ptr<StatsTask> StatsTask::Start(const base::Context& ctx, base::Duration period,
                                            const base::Clock* clock) {
  auto impl = std::make_shared<Impl>();
  std::weak_ptr<Impl> weak = impl;
  impl->ctxDone = base::AfterFunc(ctx, [weak] {
    if (auto i = weak.lock()) {
      std::lock_guard lock(i->mu);
      i->stop = true;
      i->cv.notify_all();
    }
  });
  impl->thread = std::thread([impl = impl.get(), period, clock] {
    for (;;) {
      std::unique_lock lock(impl->mu);
      if (clock) {
        const uint64_t seen = impl->ticks;
        base::Timer timer = clock->AfterFunc(period, [impl] {
          std::lock_guard l(impl->mu);
          ++impl->ticks;
          impl->cv.notify_all();
        });
        impl->cv.wait(lock, [&] { return impl->stop || impl->ticks != seen; });
        if (impl->stop) {
          lock.unlock();
          timer.Stop();
          return;
        }
      } else {
        if (impl->cv.wait_for(lock, period, [&] { return impl->stop; })) return;
      }
      lock.unlock();
      PrintLogStatsOnce();
    }
  });
  return std::unique_ptr<StatsTask>(new StatsTask(std::move(impl)));
}

StatsTask::~StatsTask() { Stop(); }

void StatsTask::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
    impl_->cv.notify_all();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->ctxDone.Cancel();
}

}  // namespace nex::fulllink::log
