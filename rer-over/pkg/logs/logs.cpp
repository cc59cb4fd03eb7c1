#include "rer-over/pkg/logs/logs.h"

#include <any>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "rer-over/pkg/logs/adapter.h"
#include "rer-over/pkg/logs/formatter.h"

namespace rer_over::pkg::logs {

const std::map<std::string, int, std::less<>> LevelOrder{
    {"DEBUG", 0}, {"INFO", 1}, {"WARN", 2}, {"ERROR", 3}, {"FATAL", 4}};

const base::Error ErrNilConfig = base::New("logs: nil config");
const base::Error ErrAlreadySetUp = base::New("logs: already set up");

namespace {

const base::ContextKey<std::shared_ptr<ContextFields>> contextKey{"logs.contextFields"};

std::vector<base::FmtArg> args(std::span<const Value> values) {
  std::vector<base::FmtArg> a;
  a.reserve(values.size());
  for (const Value& v : values) a.push_back(v.Arg());
  return a;
}

// unconfiguredLogger prints plain lines on standard error until Setup; it filters nothing and
// drops fields.
class unconfiguredLogger : public Logger {
 public:
  bool Enabled(EntryLevel) const override { return true; }
  void Print(EntryLevel, std::span<const Value> values, const std::source_location&) override {
    (void)Stderr()->Write(base::SprintlnArgs(args(values)));
  }
  void Printf(EntryLevel, std::string_view format, std::span<const Value> values,
              const std::source_location&) override {
    std::string f(format);
    f.push_back('\n');
    (void)Stderr()->Write(base::SprintfArgs(f, args(values)));
  }
  LoggerPtr WithContext(const base::Context&) override { return shared_from_this(); }
  LoggerPtr WithFields(const KVs&) override { return shared_from_this(); }
  LoggerPtr WithDetails(const KVs&) override { return shared_from_this(); }
  LoggerPtr WithError(const base::Error&) override { return shared_from_this(); }
  void SetLevel(std::string_view) override {}
  Level GetLevel() const override { return Level(InfoLevel); }
};

// Process-wide state, never torn down: tasks may log while the process ends.
struct state {
  LoggerPtr unconfigured = std::make_shared<unconfiguredLogger>();
  LoggerPtr configured;
  std::atomic<Logger*> current{unconfigured.get()};
  std::atomic<int> setUp{0};
};

state& global() {
  static state* const s = new state();
  return *s;
}

std::optional<Value> anyToValue(const std::any& a) {
  if (!a.has_value()) return std::nullopt;
  if (const auto* v = std::any_cast<Value>(&a)) return *v;
  if (const auto* v = std::any_cast<std::string>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<const char*>(&a))
    return *v ? std::optional<Value>(Value(*v)) : std::nullopt;
  if (const auto* v = std::any_cast<bool>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<int>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<long>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<long long>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<unsigned>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<unsigned long>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<unsigned long long>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<double>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<float>(&a)) return Value(*v);
  if (const auto* v = std::any_cast<base::Error>(&a))
    return *v ? std::optional<Value>(Value(*v)) : std::nullopt;
  if (const auto* v = std::any_cast<Fields>(&a)) return Value(Value::Map(v->begin(), v->end()));
  // A value of a type a log field cannot hold is present all the same.
  return Value();
}

// newTraceID is a version-4 UUID as 32 hex digits without dashes.
std::string newTraceID() {
  std::string id = base::NewV4();
  std::erase(id, '-');
  return id;
}

}  // namespace

int LevelRank(std::string_view level) {
  auto it = LevelOrder.find(level);
  return it == LevelOrder.end() ? 0 : it->second;
}

Level NormalizeLevel(std::string_view name) {
  const std::string up = base::ToUpper(name);
  if (up == "DEBUG" || up == "ERROR" || up == "FATAL" || up == "WARN") return up;
  if (up == "WARNING") return Level(WarnLevel);
  return Level(InfoLevel);
}

Config ConfigFromEnv() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  Config cfg;
  cfg.MaxSize = DefaultMaxSize;
  if (auto n = base::ParseInt(env("ZLOG_SIZE"), 64)) cfg.MaxSize = *n;
  cfg.Dir = env("ZLOG_DIR");
  cfg.Level = NormalizeLevel(env("ZLOG_LEVEL"));
  const std::string format = env("ZLOG_FORMATTER");
  cfg.Format = format == "json" || format == "pri_std_json" ? format : "text";
  const std::string ppn = base::ToLower(base::TrimSpace(env("ZLOG_PRINT_PROCESS_NAME")));
  cfg.PrintProcessName = ppn == "1" || ppn == "on" || ppn == "yes" || ppn == "true" || ppn == "enabled";
  cfg.ErrorHandler = base::ToLower(base::TrimSpace(env("ZLOG_ERROR_HANDLER"))) == "raw" ? "raw" : "string";
  return cfg;
}

base::Error Setup(Config* cfg) {
  if (!cfg) return ErrNilConfig;
  state& s = global();
  int expected = 0;
  if (!s.setUp.compare_exchange_strong(expected, 1)) return ErrAlreadySetUp;
  if (cfg->BaseName.empty()) cfg->BaseName = base::fs::Base(program_invocation_name);
  s.configured = NewLoggerAdapter(*cfg);
  s.current.store(s.configured.get(), std::memory_order_release);
  return {};
}

void MustSetup(Config cfg) {
  base::Error err = Setup(&cfg);
  if (err && !base::Is(err, ErrAlreadySetUp)) {
    (void)Stderr()->Write("panic: " + err.Text() + "\n");
    std::fflush(nullptr);
    std::_Exit(2);
  }
}

void ResetForTesting() {
  state& s = global();
  s.current.store(s.unconfigured.get());
  s.configured.reset();
  s.setUp.store(0);
  StructuredLogger& l = StandardLogger();
  l.ReplaceHooks();
  l.SetOutput(Stderr());
  l.SetFormatter(TextFormatterInstance());
  l.SetLevel(EntryLevel::Info);
  l.SetReportCaller(false);
  l.SetClock(nullptr);
}

void Logger::ExitProcess() {
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger& Current() { return *global().current.load(std::memory_order_acquire); }

LoggerPtr WithContext(const base::Context& ctx) { return Current().WithContext(ctx); }
LoggerPtr WithFields(const KVs& kvs) { return Current().WithFields(kvs); }
LoggerPtr WithDetails(const KVs& kvs) { return Current().WithDetails(kvs); }
LoggerPtr WithError(const base::Error& err) { return Current().WithError(err); }
void SetLevel(std::string_view level) { Current().SetLevel(level); }
Level GetLevel() { return Current().GetLevel(); }

void ContextFields::Update(const std::function<Fields(const Fields&)>& fn) {
  std::shared_ptr<const Fields> cur = fields_.load();
  for (;;) {
    auto next = std::make_shared<const Fields>(fn(cur ? *cur : Fields{}));
    if (fields_.compare_exchange_weak(cur, next)) return;
  }
}

std::shared_ptr<ContextFields> ContextFieldsOf(const base::Context& ctx) {
  const std::shared_ptr<ContextFields>* h = ctx.Value(contextKey);
  return h ? *h : nullptr;
}

base::Context AppendKVs(const base::Context& ctx, const KVs& kvs) {
  if (std::shared_ptr<ContextFields> holder = ContextFieldsOf(ctx)) {
    holder->Update([&](const Fields& cur) { return cur.WithValues(kvs); });
    return ctx;
  }
  auto holder = std::make_shared<ContextFields>(std::make_shared<const Fields>(Fields{}.WithValues(kvs)));
  return base::WithValue(ctx, contextKey, std::move(holder));
}

base::Context InjectContext(const base::Context& ctx, std::string_view operation, std::string traceID,
                            const KVs& kvs) {
  if (traceID.empty()) traceID = newTraceID();
  KVs all = kvs;
  // An odd list would pair our keys wrongly; its lone last element is dropped first.
  if (all.size() % 2 == 1) all.pop_back();
  all.emplace_back("traceid");
  all.emplace_back(std::move(traceID));
  all.emplace_back("operation");
  all.emplace_back(operation);
  return AppendKVs(ctx, all);
}

std::string TraceIDFromContext(const base::Context& ctx) {
  std::optional<Value> v = FieldFromContext(ctx, "traceid");
  if (v && v->IsString()) return v->AsString();
  return "";
}

std::optional<Value> FieldFromContext(const base::Context& ctx, std::string_view key) {
  if (std::shared_ptr<ContextFields> holder = ContextFieldsOf(ctx)) {
    if (std::shared_ptr<const Fields> f = holder->GetFields()) {
      auto it = f->find(key);
      if (it == f->end()) return std::nullopt;
      return it->second;
    }
  }
  const std::any* a = ctx.TextValue(key);
  if (!a) return std::nullopt;
  return anyToValue(*a);
}

}  // namespace rer_over::pkg::logs
