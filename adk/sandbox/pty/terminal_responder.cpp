#include "adk/sandbox/pty/terminal_responder.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace adk::sandbox::pty {

namespace {

constexpr char kEsc = '\x1b';
constexpr size_t kMaxSequence = 15;

std::optional<std::string> fixedAnswer(std::string_view seq) {
  if (seq == "\x1b[5n") return std::string("\x1b[0n");
  if (seq == "\x1b[6n") return std::string("\x1b[1;1R");
  if (seq == "\x1b[18t") return std::string("\x1b[8;24;80t");
  return std::nullopt;
}

// handoffPipe is an in-memory pipe without a buffer: a write returns once the reader has taken all
// its bytes, so output reaches the reader in order and only as fast as it is read.
class handoffPipe {
 public:
  base::Error write(std::string_view data) {
    std::unique_lock g(mu_);
    if (readerClosed_) return base::ErrClosed;
    data_ = data;
    changed_.notify_all();
    changed_.wait(g, [this] { return data_.empty() || readerClosed_; });
    data_ = {};
    return readerClosed_ ? base::ErrClosed : base::Error();
  }
  void closeWriter() {
    std::lock_guard g(mu_);
    writerClosed_ = true;
    changed_.notify_all();
  }
  base::Result<size_t> read(std::span<char> buf) {
    if (buf.empty()) return 0;
    std::unique_lock g(mu_);
    changed_.wait(g, [this] { return !data_.empty() || writerClosed_ || readerClosed_; });
    if (readerClosed_) return std::unexpected(base::ErrClosed);
    if (data_.empty()) return std::unexpected(base::ErrEOF);
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    if (data_.empty()) changed_.notify_all();
    return n;
  }
  void closeReader() {
    std::lock_guard g(mu_);
    readerClosed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string_view data_;  // the bytes of the write in progress, not yet read
  bool writerClosed_ = false;
  bool readerClosed_ = false;
};

// terminalQueryReadCloser is the child's output as the reader sees it once queries are answered.
class terminalQueryReadCloser final : public base::ReadCloser {
 public:
  terminalQueryReadCloser(std::unique_ptr<base::ReadCloser> original, std::shared_ptr<WriteCloser> input)
      : original_(std::move(original)) {
    copier_ = std::jthread([this, input = std::move(input)] { copy(input.get()); });
  }
  ~terminalQueryReadCloser() override {
    (void)Close();  // the copier ends once the original output is closed; jthread joins it
  }
  base::Result<size_t> Read(std::span<char> buf) override { return pipe_.read(buf); }
  base::Error Close() override {
    base::Error err = closeOriginal();
    pipe_.closeReader();
    return err;
  }

 private:
  base::Error closeOriginal() {
    std::call_once(once_, [this] { originalErr_ = original_->Close(); });
    return originalErr_;
  }

  void copy(WriteCloser* input) {
    Responder responder;
    char buf[8192];
    bool ended = true;
    for (;;) {
      auto n = original_->Read(buf);
      if (!n) break;
      Responder::Result r = responder.Process(std::string_view(buf, *n));
      // Answers are dropped when the child has no input.
      if (!r.Answers.empty() && input && input->Write(r.Answers)) {
        ended = false;
        break;
      }
      if (!r.Output.empty() && pipe_.write(r.Output)) {
        ended = false;
        break;
      }
    }
    // An unfinished sequence at the end of the output is never lost.
    if (ended) {
      if (std::string rest = responder.TakePending(); !rest.empty()) (void)pipe_.write(rest);
    }
    (void)closeOriginal();  // its error is Close's to report
    pipe_.closeWriter();
  }

  std::unique_ptr<base::ReadCloser> original_;
  std::once_flag once_;
  base::Error originalErr_;
  handoffPipe pipe_;
  std::jthread copier_;  // last: joined before the members it uses go
};

}  // namespace

std::optional<std::string> MatchDECPrivateModeQuery(std::string_view seq) {
  if (seq.size() < 6 || !seq.starts_with("\x1b[?") || !seq.ends_with("$p")) return std::nullopt;
  std::string_view digits = seq.substr(3, seq.size() - 5);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return "\x1b[?" + std::string(digits) + ";0$y";
}

void Responder::complete(Result& r) {
  if (auto answer = fixedAnswer(pending_)) {
    r.Answers += *answer;
  } else if (auto dec = MatchDECPrivateModeQuery(pending_)) {
    r.Answers += *dec;
  } else {
    r.Output += pending_;
  }
  pending_.clear();
}

Responder::Result Responder::Process(std::string_view chunk) {
  Result r;
  if (pending_.empty() && chunk.find(kEsc) == std::string_view::npos) {
    r.Output = std::string(chunk);
    return r;
  }
  for (char c : chunk) {
    if (c != kEsc && pending_.empty()) {
      r.Output += c;
      continue;
    }
    if (c == kEsc && !pending_.empty()) {
      r.Output += pending_;
      pending_.clear();
    }
    pending_ += c;
    if (pending_ == "\x1b" || pending_ == "\x1b[") continue;
    const auto last = static_cast<unsigned char>(c);
    if (pending_[1] != '[' || (last >= 0x40 && last <= 0x7e) || pending_.size() >= kMaxSequence) complete(r);
  }
  return r;
}

std::string Responder::TakePending() { return std::exchange(pending_, {}); }

void RespondToTerminalQueries(SpawnedProcess& p) {
  if (!p.Stdout) return;
  p.Stdout = std::make_unique<terminalQueryReadCloser>(std::move(p.Stdout), p.Stdin);
}

}  // namespace adk::sandbox::pty
