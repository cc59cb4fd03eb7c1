// What the native host's tests share: a log that tests wait on, a frame writer that collects, and
// a fake browser extension at the other end of two real pipes, speaking 32-bit length + JSON
// frames.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adk/sandbox/pty/streams.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/internal/nativehost/embedded.h"
#include "quillo/internal/nativehost/frames.h"
#include "testsupport/wait.h"

namespace quillo::internal::nativehost::testing {

// Lines is a log that tests read and wait on.
class Lines {
 public:
  LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // WaitFor waits for a line that contains text and returns it.
  std::optional<std::string> WaitFor(std::string_view text, std::chrono::nanoseconds bound = testsupport::kWaitBound) {
    std::unique_lock l(mu_);
    std::optional<std::string> found;
    cv_.wait_for(l, bound, [&] {
      for (const auto& line : lines_) {
        if (base::Contains(line, text)) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool Has(std::string_view text) const {
    std::lock_guard l(mu_);
    for (const auto& line : lines_) {
      if (base::Contains(line, text)) return true;
    }
    return false;
  }
  std::vector<std::string> All() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Frames collects what a server writes and hands the frames out in order.
class Frames : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard l(mu_);
    if (fail_) return base::New("broken pipe");
    raw_.append(data);
    cv_.notify_all();
    return {};
  }
  void Fail(bool on) {
    std::lock_guard l(mu_);
    fail_ = on;
  }
  // Bodies are the frame bodies written so far.
  std::vector<std::string> Bodies() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    base::StringReader r(raw_);
    while (auto b = ReadNM(r)) out.push_back(*b);
    return out;
  }
  // WaitCount waits until n frames are written.
  bool WaitCount(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::kWaitBound, [&] {
      base::StringReader r(raw_);
      size_t k = 0;
      while (ReadNM(r)) ++k;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string raw_;
  bool fail_ = false;
};

// FakeExtension is the browser extension at the other end of the host's frame pipes: the host
// reads what Send writes, and what the host writes arrives in Next (pings answered with pongs
// when AutoPong is on).
class FakeExtension {
 public:
  FakeExtension() {
    int toHost[2], fromHost[2];
    if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0) return;
    hostIn_ = std::make_shared<adk::sandbox::pty::PipeReader>(toHost[0]);
    out_ = std::make_shared<adk::sandbox::pty::PipeWriter>(toHost[1]);
    hostOut_ = std::make_shared<adk::sandbox::pty::PipeWriter>(fromHost[1]);
    in_ = std::make_shared<adk::sandbox::pty::PipeReader>(fromHost[0]);
    reader_ = std::thread([this] { loop(); });
  }
  ~FakeExtension() {
    (void)out_->Close();
    (void)hostOut_->Close();
    (void)in_->Close();
    reader_.join();
  }
  FakeExtension(const FakeExtension&) = delete;
  FakeExtension& operator=(const FakeExtension&) = delete;

  // Reader is the host's frame reader: one frame from the pipe, given up when ctx ends.
  FrameReader Reader() {
    return [in = hostIn_](const base::Context& ctx) -> base::Result<std::string> {
      base::Subscription stop = ctx.Done().OnFire([in] { (void)in->Close(); });
      return ReadNM(*in);
    };
  }
  std::shared_ptr<base::Writer> Writer() { return hostOut_; }

  void Send(std::string_view body) { write(body); }
  // CloseInput ends the host's input.
  void CloseInput() { (void)out_->Close(); }
  void AutoPong(bool on) {
    std::lock_guard l(mu_);
    autoPong_ = on;
  }
  // AutoAnswer confirms every session start and answers every command at once with an empty
  // result; those frames are not kept for Next.
  void AutoAnswer(bool on) {
    std::lock_guard l(mu_);
    autoAnswer_ = on;
  }

  // Next is the next frame the host wrote (pings left out while AutoPong is on).
  std::optional<std::string> Next(std::chrono::nanoseconds bound = testsupport::kWaitBound) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, bound, [&] { return !frames_.empty(); })) return std::nullopt;
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  // Raw is every byte the host wrote so far.
  std::string Raw() const {
    std::lock_guard l(mu_);
    return raw_;
  }

 private:
  // recorder keeps the bytes it passes on.
  struct recorder : base::Reader {
    FakeExtension* f;
    base::Result<size_t> Read(std::span<char> buf) override {
      auto n = f->in_->Read(buf);
      if (n) {
        std::lock_guard l(f->mu_);
        f->raw_.append(buf.data(), *n);
      }
      return n;
    }
  };
  // write sends one frame to the host. A frame is two writes (its length, its body): the test's
  // frames and the answers of the reader thread take turns, or the host reads one's length
  // followed by the other's bytes.
  void write(std::string_view body) {
    std::lock_guard l(writeMu_);
    (void)WriteNM(*out_, body);
  }
  void loop() {
    recorder r;
    r.f = this;
    while (auto body = ReadNM(r)) {
      std::lock_guard l(mu_);
      if (autoPong_ && *body == R"({"type":"ping"})") {
        write(R"({"type":"pong"})");
        continue;
      }
      if (autoAnswer_) {
        auto msg = UnmarshalNM(*body);
        if (msg && msg->Type == "session_start") {
          write(R"({"type":"status","state":"accepted","session_id":)" + base::json::Quote(msg->SessionID) +
                "}");
          continue;
        }
        if (msg && msg->Type == "cdp.command") {
          write(R"({"type":"cdp.response","result":{},"id":)" + std::to_string(msg->ID.value_or(0)) + "}");
          continue;
        }
      }
      frames_.push_back(*body);
      cv_.notify_all();
    }
  }

  std::shared_ptr<adk::sandbox::pty::PipeReader> hostIn_;
  std::shared_ptr<adk::sandbox::pty::PipeWriter> out_;
  std::shared_ptr<adk::sandbox::pty::PipeWriter> hostOut_;
  std::shared_ptr<adk::sandbox::pty::PipeReader> in_;
  mutable std::mutex mu_;
  std::mutex writeMu_;  // one frame at a time to the host
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  std::string raw_;
  bool autoPong_ = false;
  bool autoAnswer_ = false;
  std::thread reader_;
};

}  // namespace quillo::internal::nativehost::testing
