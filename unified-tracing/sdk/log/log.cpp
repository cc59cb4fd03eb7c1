#include "unified-tracing/sdk/log/log.h"

#include "rer-over/pkg/logs/logs.h"

namespace unified_tracing::sdk::log {

namespace logs = ::rer_over::pkg::logs;

namespace {

// serviceHandler hands records to the service logger, so they reach the program's own log.
class serviceHandler final : public Handler {
 public:
  base::Error Handle(const Record& r) override {
    const logs::EntryLevel level = entryLevel(r.Level);
    logs::Logger& l = logs::Current();
    if (!l.Enabled(level)) return {};
    const std::array<logs::Value, 1> message{logs::Value(r.Message)};
    if (r.Attrs.empty()) {
      l.Print(level, message, r.Location);
      return {};
    }
    logs::KVs kvs;
    kvs.reserve(2 * r.Attrs.size());
    for (const auto& [k, v] : r.Attrs) {
      kvs.emplace_back(k);
      kvs.push_back(v);
    }
    l.WithFields(kvs)->Print(level, message, r.Location);
    return {};
  }

 private:
  static logs::EntryLevel entryLevel(int sinkLevel) {
    if (sinkLevel < 0) return logs::EntryLevel::Debug;
    if (sinkLevel < 4) return logs::EntryLevel::Info;
    if (sinkLevel < 8) return logs::EntryLevel::Warn;
    if (sinkLevel < 12) return logs::EntryLevel::Error;
    return logs::EntryLevel::Fatal;
  }
};

const HandlerPtr& serviceHandlerInstance() {
  static const HandlerPtr h = std::make_shared<serviceHandler>();
  return h;
}

DepthLoggerPtr serviceLogger() {
  return std::make_shared<SlogLogger>(serviceHandlerInstance(), INFO, 0,
                                      std::vector<std::pair<std::string, logs::Value>>{});
}

// The process-wide slots, never torn down: tasks may log while the process ends. Made over the
// service handler directly: the default handler is one of the slots.
struct slots {
  std::atomic<HandlerPtr> handler{serviceHandlerInstance()};
  std::atomic<DepthLoggerPtr> business{serviceLogger()};
  std::atomic<CraftLoggerPtr> framework{NewCraftLogger(serviceLogger())};
};

slots& global() {
  static slots* const s = new slots();
  return *s;
}

}  // namespace

std::string Level::String() const {
  switch (v_) {
    case 0:
      return "DEBUG";
    case 1:
      return "INFO";
    case 2:
      return "WARN";
    case 3:
      return "ERROR";
    case 4:
      return "FATAL";
    default:
      return base::Sprintf("Level(%d)", v_);
  }
}

int Level::SinkLevel() const {
  if (v_ < 0 || v_ > 4) return 0;
  return (v_ - 1) * 4;
}

HandlerPtr DefaultHandler() { return global().handler.load(); }

void SetDefaultHandler(HandlerPtr handler) {
  global().handler.store(handler ? std::move(handler) : serviceHandlerInstance());
}

void Logger::exitProcess() { logs::Logger::ExitProcess(); }

SlogLogger::SlogLogger(HandlerPtr handler, Level level, int depth,
                       std::vector<std::pair<std::string, logs::Value>> attrs)
    : handler_(std::move(handler)), level_(level.Value()), depth_(depth), attrs_(std::move(attrs)) {}

void SlogLogger::Print(Level level, std::span<const base::FmtArg> values, const std::source_location& where) {
  if (level < GetLevel()) return;
  emit(level, base::SprintArgs(values), where);
}

void SlogLogger::Printf(Level level, std::string_view format, std::span<const base::FmtArg> values,
                        const std::source_location& where) {
  if (level < GetLevel()) return;
  emit(level, base::SprintfArgs(format, values), where);
}

void SlogLogger::emit(Level level, std::string message, const std::source_location& where) {
  if (!handler_) return;
  Record r;
  r.Time = (clock_ ? clock_ : &base::RealClock())->Now();
  r.Message = std::move(message);
  r.Level = level.SinkLevel();
  r.Location = where;
  r.Attrs = attrs_;
  (void)handler_->Handle(r);  // a sink that fails loses the record; logging never fails its caller
}

LoggerPtr SlogLogger::WithContext(const base::Context&) { return shared_from_this(); }

base::Context SlogLogger::WithContextFields(const base::Context& ctx, const std::vector<logs::Value>&) {
  return ctx;
}

LoggerPtr SlogLogger::WithFields(const std::vector<logs::Value>& values) {
  if (values.empty()) return shared_from_this();
  auto attrs = attrs_;
  for (size_t i = 0; i + 1 < values.size(); i += 2) {
    attrs.emplace_back(values[i].IsString() ? values[i].AsString() : std::string(), values[i + 1]);
  }
  auto l = std::make_shared<SlogLogger>(handler_, GetLevel(), depth_, std::move(attrs));
  l->clock_ = clock_;
  return l;
}

DepthLoggerPtr SlogLogger::WithDepth(int depth) {
  auto l = std::make_shared<SlogLogger>(handler_, GetLevel(), depth, attrs_);
  l->clock_ = clock_;
  return l;
}

DepthLoggerPtr NewSlogLogger(std::vector<SlogOption> opts) {
  auto l = std::make_shared<SlogLogger>(DefaultHandler(), INFO, 0, std::vector<std::pair<std::string, logs::Value>>{});
  for (const auto& o : opts) {
    if (o) o(*l);
  }
  return l;
}

SlogOption WithHandler(HandlerPtr handler) {
  return [handler = std::move(handler)](SlogLogger& l) { l.SetHandler(handler); };
}

SlogOption WithLevel(Level level) {
  return [level](SlogLogger& l) { l.SetLevel(level); };
}

CraftLogger::CraftLogger(DepthLoggerPtr raw) : inner_(raw->WithDepth(raw->Depth() + 1)), raw_(std::move(raw)) {}

void CraftLogger::Debugable(const base::Context& ctx, const std::function<std::string()>& build,
                            std::source_location where) const {
  if (!build) return;
  if (inner_->GetLevel() > DEBUG) return;
  const std::string text = build();
  const std::array<base::FmtArg, 1> v{base::FmtArg(text)};
  inner_->WithContext(ctx)->Print(DEBUG, v, where);
}

void CraftLogger::Debugable(const std::function<std::string()>& build, std::source_location where) const {
  if (!build) return;
  if (inner_->GetLevel() > DEBUG) return;
  const std::string text = build();
  const std::array<base::FmtArg, 1> v{base::FmtArg(text)};
  inner_->Print(DEBUG, v, where);
}

std::shared_ptr<CraftLogger> NewCraftLogger(DepthLoggerPtr l) { return std::make_shared<CraftLogger>(std::move(l)); }

DepthLoggerPtr BusinessLogger() { return global().business.load(); }

void SetLogger(DepthLoggerPtr l) { global().business.store(l ? std::move(l) : NewSlogLogger()); }

CraftLoggerPtr FrameworkLogger() { return global().framework.load(); }

void SetFramework(DepthLoggerPtr l) { global().framework.store(NewCraftLogger(l ? std::move(l) : NewSlogLogger())); }

}  // namespace unified_tracing::sdk::log
