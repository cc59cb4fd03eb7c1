#include "rer-over/pkg/logs/adapter.h"

#include <cstdlib>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/formatter.h"
#include "rer-over/pkg/logs/hooks.h"
#include "rer-over/pkg/logs/rotate_writer.h"

namespace rer_over::pkg::logs {

namespace {

void setupNotice(const std::string& text) {
  (void)Stderr()->Write(base::Sprintf("[quillo-env/pkg/logs] %s\n", text));
}

std::string message(std::span<const Value> values) {
  std::vector<base::FmtArg> args;
  args.reserve(values.size());
  for (const Value& v : values) args.push_back(v.Arg());
  return base::SprintArgs(args);
}

std::string formatted(std::string_view format, std::span<const Value> values) {
  std::vector<base::FmtArg> args;
  args.reserve(values.size());
  for (const Value& v : values) args.push_back(v.Arg());
  return base::SprintfArgs(format, args);
}

// withFields derives a logger with the pairs added; function values are refused and noted in the
// record's own error text.
LoggerPtr withFields(StructuredLogger* logger, const Fields& data, const std::string& err,
                     const std::optional<base::Context>& ctx, const KVs& kvs,
                     const ErrorHandlerFunc& handler) {
  Fields pairs;
  ForEachPair(kvs, [&](const std::string& k, const Value& v) { pairs.insert_or_assign(k, v); });
  Fields next = data;
  std::string nextErr = err;
  for (auto& [k, v] : pairs) {
    if (v.IsFunction()) {
      if (!nextErr.empty()) nextErr += ", ";
      nextErr += base::Sprintf("can not add field %q", k);
      continue;
    }
    next.insert_or_assign(k, std::move(v));
  }
  return std::make_shared<EntryAdapter>(logger, std::make_shared<const Fields>(std::move(next)), ctx,
                                        std::move(nextErr), handler);
}

// detailFields builds the "view_detail" map from the pairs, merged over an existing one; null when
// the list gives no pair.
std::optional<Value> detailFields(const Fields* data, const KVs& kvs) {
  if (kvs.size() < 2) return std::nullopt;
  Value::Map details;
  ForEachPair(kvs, [&](const std::string& k, const Value& v) { details.insert_or_assign(k, v); });
  if (details.empty()) return std::nullopt;
  if (data) {
    if (auto it = data->find("view_detail");
        it != data->end() && it->second.IsMap() && !it->second.AsMap().empty()) {
      Value::Map merged = it->second.AsMap();
      for (auto& [k, v] : details) merged.insert_or_assign(k, std::move(v));
      details = std::move(merged);
    }
  }
  return Value(std::move(details));
}

Level facadeLevel(EntryLevel level) { return NormalizeLevel(EntryLevelName(level)); }

void setLevel(StructuredLogger* logger, std::string_view name) {
  if (auto l = ParseEntryLevel(name)) logger->SetLevel(*l);
}

}  // namespace

Value StringErrorHandler(const base::Error& err) {
  if (!err) return Value("<nil>");
  return Value(base::Sprintf("%+v", err));
}

Value RawErrorHandler(const base::Error& err) { return Value(err); }

LoggerPtr NewLoggerAdapter(const Config& cfg) {
  StructuredLogger& logger = StandardLogger();
  logger.SetOutput(Stderr());
  if (!cfg.Dir.empty()) {
    auto w = NewRotateWriter(cfg.Lifetime, cfg.Dir, cfg.BaseName, cfg.MaxSize);
    if (w) {
      logger.SetOutput(*w);
    } else {
      setupNotice(base::Sprintf("logs: 日志目录 %q 不可用（%v），降级为 stderr 输出", cfg.Dir, w.error()));
    }
  }
  EntryLevel level = EntryLevel::Debug;
  if (!cfg.Level.empty()) level = ParseEntryLevel(cfg.Level).value_or(EntryLevel::Debug);
  logger.SetLevel(level);

  if (cfg.Format == "json") {
    logger.SetFormatter(JSONFormatterInstance());
  } else if (cfg.Format == "pri_std_json") {
    logger.SetFormatter(PriStdJSONFormatterInstance());
  } else {
    logger.SetFormatter(TextFormatterInstance());
  }
  logger.SetReportCaller(true);
  logger.AddHook(std::make_shared<ContextHook>());

  int64_t limit = DefaultTruncatedLength;
  if (const char* env = std::getenv("ZLOG_TRUNCATED_LENGTH"); env && *env) {
    if (auto n = base::ParseInt(env, 64)) limit = *n;
  }
  auto hook = NewTruncatedHook(std::string(TruncatedHint), limit);
  if (!hook) {
    setupNotice(base::Sprintf("logs: ZLOG_TRUNCATED_LENGTH 无效（%v），回退为默认值 4096", hook.error()));
    hook = NewTruncatedHook(std::string(TruncatedHint), DefaultTruncatedLength);
  }
  if (hook) {
    logger.AddHook(*hook);
  } else {
    setupNotice(base::Sprintf("logs: truncated hook 初始化失败（%v），本次运行不截断超长日志", hook.error()));
  }
  if (cfg.PrintProcessName) logger.AddHook(std::make_shared<ProcessNameHook>());

  ErrorHandlerFunc handler =
      cfg.ErrorHandler == "raw" ? ErrorHandlerFunc(RawErrorHandler) : ErrorHandlerFunc(StringErrorHandler);
  return std::make_shared<LoggerAdapter>(&logger, std::move(handler));
}

// LoggerAdapter

bool LoggerAdapter::Enabled(EntryLevel level) const { return logger_->IsLevelEnabled(level); }

void LoggerAdapter::Print(EntryLevel level, std::span<const Value> values,
                          const std::source_location& where) {
  if (!Enabled(level)) return;
  logger_->Log(level, Fields{}, std::nullopt, "", message(values), where);
}

void LoggerAdapter::Printf(EntryLevel level, std::string_view format, std::span<const Value> values,
                           const std::source_location& where) {
  if (!Enabled(level)) return;
  logger_->Log(level, Fields{}, std::nullopt, "", formatted(format, values), where);
}

LoggerPtr LoggerAdapter::WithContext(const base::Context& ctx) {
  return std::make_shared<EntryAdapter>(logger_, std::make_shared<const Fields>(), ctx, "", errorHandler_);
}

LoggerPtr LoggerAdapter::WithFields(const KVs& kvs) {
  return withFields(logger_, Fields{}, "", std::nullopt, kvs, errorHandler_);
}

LoggerPtr LoggerAdapter::WithDetails(const KVs& kvs) {
  std::optional<Value> details = detailFields(nullptr, kvs);
  if (!details) return shared_from_this();
  return withFields(logger_, Fields{}, "", std::nullopt, {"view_detail", std::move(*details)}, errorHandler_);
}

LoggerPtr LoggerAdapter::WithError(const base::Error& err) {
  return withFields(logger_, Fields{}, "", std::nullopt, {"err", errorHandler_(err)}, errorHandler_);
}

void LoggerAdapter::SetLevel(std::string_view level) { setLevel(logger_, level); }

Level LoggerAdapter::GetLevel() const { return facadeLevel(logger_->GetLevel()); }

// EntryAdapter

bool EntryAdapter::Enabled(EntryLevel level) const { return logger_->IsLevelEnabled(level); }

void EntryAdapter::Print(EntryLevel level, std::span<const Value> values, const std::source_location& where) {
  if (!Enabled(level)) return;
  logger_->Log(level, *data_, ctx_, err_, message(values), where);
}

void EntryAdapter::Printf(EntryLevel level, std::string_view format, std::span<const Value> values,
                          const std::source_location& where) {
  if (!Enabled(level)) return;
  logger_->Log(level, *data_, ctx_, err_, formatted(format, values), where);
}

LoggerPtr EntryAdapter::WithContext(const base::Context& ctx) {
  return std::make_shared<EntryAdapter>(logger_, data_, ctx, err_, errorHandler_);
}

LoggerPtr EntryAdapter::WithFields(const KVs& kvs) {
  return withFields(logger_, *data_, err_, ctx_, kvs, errorHandler_);
}

LoggerPtr EntryAdapter::WithDetails(const KVs& kvs) {
  std::optional<Value> details = detailFields(data_.get(), kvs);
  if (!details) return shared_from_this();
  return withFields(logger_, *data_, err_, ctx_, {"view_detail", std::move(*details)}, errorHandler_);
}

LoggerPtr EntryAdapter::WithError(const base::Error& err) {
  return withFields(logger_, *data_, err_, ctx_, {"err", errorHandler_(err)}, errorHandler_);
}

void EntryAdapter::SetLevel(std::string_view level) { setLevel(logger_, level); }

Level EntryAdapter::GetLevel() const { return facadeLevel(logger_->GetLevel()); }

}  // namespace rer_over::pkg::logs
