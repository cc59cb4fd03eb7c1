// Test code only: a logger that keeps its records with their values, and a connector whose
// answers and behaviour a test scripts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillo/core/connectors/connector.h"
#include "testsupport/wait.h"

namespace quillo::core::connectors::testing {

// RecordingLogger keeps "LEVEL message key=value ..." lines, its derived loggers' too.
class RecordingLogger final : public Logger {
 public:
  RecordingLogger() : lines_(std::make_shared<shared>()) {}
  void Log(Level level, std::string_view msg, const Fields& fields) override {
    std::string line = std::string(LevelName(level)) + " " + std::string(msg);
    for (const auto& f : fields_) line += " " + f.Key + "=" + f.Value;
    for (const auto& f : fields) line += " " + f.Key + "=" + f.Value;
    std::lock_guard g(lines_->mu);
    lines_->lines.push_back(std::move(line));
    lines_->added.notify_all();
  }
  // WaitFor waits (kWaitBound at most) until a line starting with prefix has been written.
  bool WaitFor(std::string_view prefix) const {
    std::unique_lock g(lines_->mu);
    return lines_->added.wait_for(g, testsupport::kWaitBound, [&] {
      for (const auto& l : lines_->lines) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  std::shared_ptr<Logger> With(Fields fields) override {
    auto l = std::make_shared<RecordingLogger>();
    l->lines_ = lines_;
    l->fields_ = fields_;
    l->fields_.insert(l->fields_.end(), fields.begin(), fields.end());
    return l;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard g(lines_->mu);
    return lines_->lines;
  }
  // Count is the number of lines that start with prefix.
  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  struct shared {
    std::mutex mu;
    std::condition_variable added;
    std::vector<std::string> lines;
  };
  std::shared_ptr<shared> lines_;
  Fields fields_;
};

// FakeConnector answers from functions a test sets; it counts its closes and runs onClose at each.
class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::string id, bool stdio = false) : id_(std::move(id)), stdio_(stdio) {}
  std::function<base::Result<CallToolResult>(const base::Context&, const std::string&)> OnCall;
  std::function<base::Result<std::vector<ToolInfo>>(const base::Context&)> OnList;
  std::function<void()> OnClose;
  std::atomic<int> Closes{0};
  std::atomic<int> Calls{0};

  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                        const nlohmann::json&) override {
    ++Calls;
    if (OnCall) return OnCall(ctx, name);
    return TextResult("called " + name);
  }
  base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx) override {
    if (OnList) return OnList(ctx);
    return std::vector<ToolInfo>{{.Name = "t1", .Description = "d1", .InputSchema = R"({"type":"object"})"}};
  }
  base::Error Close() override {
    ++Closes;
    if (OnClose) OnClose();
    return {};
  }
  std::string ID() const override { return id_; }
  bool IsStdioProcess() const override { return stdio_; }

 private:
  const std::string id_;
  const bool stdio_;
};

}  // namespace quillo::core::connectors::testing
