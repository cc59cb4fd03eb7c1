// Worker: a session's preview renderer. It owns the dedicated Python executor previews run in,
// made by a factory on the first Run (nothing starts before the first preview), and lives until
// Close, which cancels the previews in progress and closes the executor for good.
//
//   auto w = preview::NewWorker([&] { return makeExecutor(); });
//   auto shot = preview::Render(ctx, [w](auto& c, auto& prog, auto& env) { return w->Run(c, prog, env); },
//                               path, shotOpts, resizeOpts);
//   (void)w->Close();
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "adk/sandbox/preview/preview.h"
#include "base/signal.h"

namespace adk::sandbox::preview {

// Executor is the Python executor a worker owns.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<Json> Execute(const base::Context& ctx, const std::string& program, const Env& env) = 0;
  virtual base::Error Close() = 0;
};

// ExecutorFactory makes the executor; null when it cannot (the next Run asks again).
using ExecutorFactory = std::function<std::shared_ptr<Executor>()>;

// RunTimeLimit bounds one Run.
inline constexpr base::Duration RunTimeLimit = std::chrono::seconds(120);

class Worker final : public Runner {
 public:
  explicit Worker(ExecutorFactory factory);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Run executes a program in the executor (an ExecutorFunc): within 120 s, and cancelled by Close.
  // "preview worker is closed" after Close.
  base::Result<Json> Run(const base::Context& ctx, const std::string& program, const Env& env) override;
  // Close cancels the runs in progress and closes the executor. A failed close keeps the executor
  // for the next Close to try again; the worker stays closed either way.
  base::Error Close() override;

 private:
  std::mutex mu_;       // guards factory_, executor_ and closed_
  std::mutex closeMu_;  // one Close at a time
  ExecutorFactory factory_;
  std::shared_ptr<Executor> executor_;
  bool closed_ = false;
  base::Signal closing_;  // fired by Close: it cuts short the runs in flight
};

// NewWorker makes a worker over the factory.
std::shared_ptr<Worker> NewWorker(ExecutorFactory factory);

}  // namespace adk::sandbox::preview
