#include "quillo/core/applog/applog.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "quillo/core/applog/plain_logger.h"

namespace quillo::core::applog {

namespace logs = rer_over::pkg::logs;

namespace {

class discardWriter : public logs::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

struct runtimeOutputState {
  std::shared_ptr<logs::Writer> standardOutput;
  std::string standardPrefix;
  std::shared_ptr<logs::Writer> structuredOutput;
};

// The runtime stack and what the loggers had before the first activation, under one lock.
struct processState {
  std::mutex mu;
  std::vector<std::shared_ptr<Runtime>> stack;
  std::optional<runtimeOutputState> saved;
};

processState& state() {
  static processState* s = new processState();
  return *s;
}

std::string traceIDFromEnv() {
  const char* v = std::getenv("TRACE_ID");
  if (!v) return "";
  return std::string(base::TrimSpace(v));
}

}  // namespace

Runtime::Runtime(std::shared_ptr<RotateWriter> writer, std::shared_ptr<logs::Writer> output)
    : writer_(std::move(writer)), output_(std::move(output)) {}

// apply points both loggers at the runtime; the process lock is held.
void apply(const Runtime& rt) {
  StandardPlainLogger().SetOutput(rt.output_);
  StandardPlainLogger().SetPrefix(rt.logPrefix_);
  logs::StandardLogger().SetOutput(rt.output_);
}

void activate(const std::shared_ptr<Runtime>& rt, bool tracePrefix) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.stack.empty()) {
    s.saved = runtimeOutputState{StandardPlainLogger().Output(), StandardPlainLogger().Prefix(),
                                 logs::StandardLogger().Output()};
  }
  rt->logPrefix_ = StandardPlainLogger().Prefix();
  if (tracePrefix) {
    if (std::string id = traceIDFromEnv(); !id.empty())
      rt->logPrefix_ = "trace_id=" + id + " " + rt->logPrefix_;
  }
  s.stack.push_back(rt);
  apply(*rt);
}

base::Error Runtime::Close() {
  bool first = false;
  std::call_once(closeOnce_, [&] {
    first = true;
    auto& s = state();
    std::lock_guard lk(s.mu);
    closed_ = true;
    while (!s.stack.empty() && s.stack.back()->closed_) s.stack.pop_back();
    if (!s.stack.empty()) {
      apply(*s.stack.back());
    } else if (s.saved) {
      StandardPlainLogger().SetOutput(s.saved->standardOutput);
      StandardPlainLogger().SetPrefix(s.saved->standardPrefix);
      logs::StandardLogger().SetOutput(s.saved->structuredOutput);
      s.saved.reset();
    }
  });
  if (!first) return {};
  // The file is closed outside the process lock: closing joins the rotation task.
  if (writer_) return writer_->Close();
  return {};
}

std::vector<logs::EntryLevel> TraceIDHook::Levels() const { return logs::AllLevels(); }

base::Error TraceIDHook::Fire(logs::Entry& entry) {
  if (entry.HasField("trace_id")) return {};
  if (std::string id = traceIDFromEnv(); !id.empty()) entry.data["trace_id"] = id;
  return {};
}

base::Result<std::shared_ptr<Runtime>> Configure(const base::Context& lifetime, const std::string& dir) {
  auto writer = NewRotateWriter(lifetime, std::string(AppServerLogName), dir, DefaultRetentionDays);
  if (!writer) return std::unexpected(writer.error());
  auto rt = std::make_shared<Runtime>(*writer, *writer);
  static std::once_flag hookOnce;
  std::call_once(hookOnce, [] { logs::StandardLogger().AddHook(std::make_shared<TraceIDHook>()); });
  activate(rt, true);
  return rt;
}

std::shared_ptr<Runtime> ConfigureDiscard() {
  auto rt = std::make_shared<Runtime>(nullptr, std::make_shared<discardWriter>());
  activate(rt, false);
  return rt;
}

}  // namespace quillo::core::applog
