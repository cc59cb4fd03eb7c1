#include "rer-over/pkg/logs/hooks.h"

#include "base/fs.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::pkg::logs {

std::vector<EntryLevel> ContextHook::Levels() const { return AllLevels(); }

base::Error ContextHook::Fire(Entry& entry) {
  if (!entry.context) return {};
  const std::shared_ptr<ContextFields> holder = ContextFieldsOf(*entry.context);
  if (!holder) return {};
  const std::shared_ptr<const Fields> fields = holder->GetFields();
  if (!fields) return {};
  // Fields set on the logger win over the context's.
  for (const auto& [k, v] : *fields) entry.data.emplace(k, v);
  return {};
}

std::vector<EntryLevel> TruncatedHook::Levels() const {
  return {EntryLevel::Panic, EntryLevel::Fatal, EntryLevel::Error, EntryLevel::Warn, EntryLevel::Info};
}

base::Error TruncatedHook::Fire(Entry& entry) {
  const auto limit = static_cast<size_t>(limit_);
  if (entry.message.size() > limit) {
    entry.message.resize(limit - hint_.size());
    entry.message += hint_;
  }
  return {};
}

base::Result<std::shared_ptr<TruncatedHook>> NewTruncatedHook(std::string hint, int64_t limit) {
  if (limit < static_cast<int64_t>(hint.size())) {
    return std::unexpected(base::New("hint length is greater than limit"));
  }
  return std::make_shared<TruncatedHook>(std::move(hint), limit);
}

std::vector<EntryLevel> ProcessNameHook::Levels() const {
  return {EntryLevel::Panic, EntryLevel::Fatal, EntryLevel::Error,
          EntryLevel::Warn,  EntryLevel::Info,  EntryLevel::Debug};
}

base::Error ProcessNameHook::Fire(Entry& entry) {
  std::call_once(once_, [this] {
    base::Result<std::string> exe = base::fs::Executable();
    if (exe && !exe->empty()) processName_ = base::fs::Base(*exe);
  });
  entry.data.insert_or_assign("process_name", processName_);
  return {};
}

}  // namespace rer_over::pkg::logs
