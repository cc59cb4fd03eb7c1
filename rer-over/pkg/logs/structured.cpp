#include "rer-over/pkg/logs/structured.h"

#include <unistd.h>

#include <cerrno>

#include "base/fmt.h"
#include "base/io.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/formatter.h"

namespace rer_over::pkg::logs {

namespace {

class stderrWriter : public Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    return base::WriteFull(STDERR_FILENO, bytes, "/dev/stderr");
  }
  int Fd() const override { return STDERR_FILENO; }
};

// The logger's own complaints go straight to standard error, whatever the output is.
void complain(std::string_view text) { (void)Stderr()->Write(text); }

// matchingParen returns the index of the ')' closing the '(' at open, or npos.
size_t matchingParen(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

bool endsWithOperator(std::string_view s, size_t i) { return i >= 8 && s.substr(i - 8, 8) == "operator"; }

// paramsStart finds the '(' that opens the parameter list at template depth 0, skipping the name
// "operator()".
size_t paramsStart(std::string_view s) {
  int angle = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' && !endsWithOperator(s, i)) ++angle;
    if (c == '>' && angle > 0 && !endsWithOperator(s, i)) --angle;
    if (c == '(' && angle == 0) {
      if (endsWithOperator(s, i) && s.substr(i, 3) == "()(") {
        i += 1;
        continue;
      }
      return i;
    }
  }
  return std::string_view::npos;
}

std::string_view dropReturnType(std::string_view head) {
  int angle = 0;
  size_t lastSpace = std::string_view::npos;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<') ++angle;
    if (head[i] == '>' && angle > 0) --angle;
    if (head[i] == ' ' && angle == 0) lastSpace = i;
  }
  if (lastSpace == std::string_view::npos) return head;
  // "T ns::A::operator bool" keeps "operator bool".
  std::string_view before = head.substr(0, lastSpace);
  if (before.ends_with("operator")) {
    size_t prev = before.rfind(' ');
    return prev == std::string_view::npos ? head : head.substr(prev + 1);
  }
  return head.substr(lastSpace + 1);
}

std::string functionName(std::string_view s, bool hasReturnType) {
  const size_t p = paramsStart(s);
  if (p == std::string_view::npos) return std::string(hasReturnType ? dropReturnType(s) : s);
  std::string name(hasReturnType ? dropReturnType(s.substr(0, p)) : s.substr(0, p));
  const size_t q = matchingParen(s, p);
  if (q == std::string_view::npos) return name;
  std::string_view rest = s.substr(q + 1);
  // A lambda or local class names its scope: "f()::<lambda()>".
  if (rest.starts_with("::")) name += "::" + functionName(rest.substr(2), false);
  return name;
}

}  // namespace

const std::vector<EntryLevel>& AllLevels() {
  static const std::vector<EntryLevel> levels{EntryLevel::Panic, EntryLevel::Fatal, EntryLevel::Error,
                                              EntryLevel::Warn,  EntryLevel::Info,  EntryLevel::Debug,
                                              EntryLevel::Trace};
  return levels;
}

std::string_view EntryLevelName(EntryLevel level) {
  switch (level) {
    case EntryLevel::Panic:
      return "panic";
    case EntryLevel::Fatal:
      return "fatal";
    case EntryLevel::Error:
      return "error";
    case EntryLevel::Warn:
      return "warning";
    case EntryLevel::Info:
      return "info";
    case EntryLevel::Debug:
      return "debug";
    case EntryLevel::Trace:
      return "trace";
  }
  return "unknown";
}

std::optional<EntryLevel> ParseEntryLevel(std::string_view name) {
  const std::string l = base::ToLower(name);
  if (l == "panic") return EntryLevel::Panic;
  if (l == "fatal") return EntryLevel::Fatal;
  if (l == "error") return EntryLevel::Error;
  if (l == "warn" || l == "warning") return EntryLevel::Warn;
  if (l == "info") return EntryLevel::Info;
  if (l == "debug") return EntryLevel::Debug;
  if (l == "trace") return EntryLevel::Trace;
  return std::nullopt;
}

std::shared_ptr<Writer> Stderr() {
  static const std::shared_ptr<Writer> w = std::make_shared<stderrWriter>();
  return w;
}

std::string QualifiedFunctionName(std::string_view signature) {
  // Template arguments are listed after the signature: "void f(T) [with T = int]".
  if (signature.ends_with(']')) {
    if (size_t p = signature.rfind(" [with "); p != std::string_view::npos)
      signature = signature.substr(0, p);
  }
  return functionName(signature, true);
}

Caller CallerFromLocation(const std::source_location& where) {
  return Caller{QualifiedFunctionName(where.function_name()), where.file_name(),
                static_cast<int>(where.line())};
}

StructuredLogger::StructuredLogger()
    : out_(Stderr()),
      formatter_(TextFormatterInstance()),
      level_(static_cast<uint32_t>(EntryLevel::Info)),
      clock_(&base::RealClock()) {}

void StructuredLogger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<Writer> StructuredLogger::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

void StructuredLogger::SetFormatter(std::shared_ptr<RecordFormatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<RecordFormatter> StructuredLogger::Formatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void StructuredLogger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  for (EntryLevel l : hook->Levels()) hooks_[l].push_back(hook);
}

void StructuredLogger::ReplaceHooks() {
  std::lock_guard lock(mu_);
  hooks_.clear();
}

void StructuredLogger::SetClock(const base::Clock* clock) {
  clock_.store(clock ? clock : &base::RealClock());
}

void StructuredLogger::Log(EntryLevel level, Fields data, std::optional<base::Context> ctx, std::string err,
                           std::string message, const std::source_location& where) {
  Entry e;
  e.logger = this;
  e.data = std::move(data);
  e.time = clock_.load()->Now();
  e.level = level;
  e.message = std::move(message);
  e.context = std::move(ctx);
  e.err = std::move(err);
  if (ReportCaller()) e.caller = CallerFromLocation(where);
  write(e);
}

void StructuredLogger::write(Entry& entry) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(mu_);
    if (auto it = hooks_.find(entry.level); it != hooks_.end()) hooks = it->second;
  }
  for (const auto& h : hooks) {
    if (base::Error err = h->Fire(entry)) {
      complain(base::Sprintf("Failed to fire hook: %v\n", err));
      break;
    }
  }
  std::lock_guard lock(mu_);
  if (!formatter_ || !out_) return;  // nowhere to write: the record is discarded
  buf_.clear();
  if (base::Error err = formatter_->Format(entry, buf_)) {
    complain(base::Sprintf("Failed to obtain reader, %v\n", err));
    return;
  }
  if (base::Error err = out_->Write(buf_)) complain(base::Sprintf("Failed to write to log, %v\n", err));
}

StructuredLogger& StandardLogger() {
  // Never destroyed: tasks may log while the process ends.
  static StructuredLogger* const logger = new StructuredLogger();
  return *logger;
}

}  // namespace rer_over::pkg::logs
