#include "quillo/core/connectors/logger.h"

#include "base/strings.h"
#include "quillo/core/applog/plain_logger.h"

namespace quillo::core::connectors {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Fatal:
      return "FATAL";
  }
  return "INFO";
}

namespace {

bool secretKey(std::string_view key) {
  const std::string k = base::ToLower(key);
  return k.find("config") != std::string::npos || k.find("token") != std::string::npos ||
         k.find("header") != std::string::npos;
}

class textLogger final : public Logger {
 public:
  explicit textLogger(Fields fields) : fields_(std::move(fields)) {}
  void Log(Level level, std::string_view msg, const Fields& fields) override {
    if (fields_.empty()) return applog::StandardPlainLogger().Print(TextLine(level, msg, fields));
    Fields all = fields_;
    all.insert(all.end(), fields.begin(), fields.end());
    applog::StandardPlainLogger().Print(TextLine(level, msg, all));
  }
  std::shared_ptr<Logger> With(Fields fields) override {
    Fields all = fields_;
    all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    return std::make_shared<textLogger>(std::move(all));
  }

 private:
  const Fields fields_;
};

class nopLogger final : public Logger {
 public:
  void Log(Level, std::string_view, const Fields&) override {}
  std::shared_ptr<Logger> With(Fields) override { return NopLogger(); }
};

}  // namespace

std::string TextLine(Level level, std::string_view msg, const Fields& fields) {
  std::string line = "[connectors] ";
  line += LevelName(level);
  line += ' ';
  line += msg;
  if (fields.empty()) return line;
  line += ' ';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ' ';
    line += fields[i].Key;
    line += secretKey(fields[i].Key) ? "=[redacted]" : "=<value>";
  }
  return line;
}

std::shared_ptr<Logger> NewTextLogger(Fields fields) {
  return std::make_shared<textLogger>(std::move(fields));
}

std::shared_ptr<Logger> NopLogger() {
  static const auto nop = std::make_shared<nopLogger>();
  return nop;
}

}  // namespace quillo::core::connectors
