#include "adk/sandbox/pty/terminal_responder.h"

#include <algorithm>
#include <cstring>

#include "adk/sandbox/pty/streams.h"
#include "base/forwarding_io.h"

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

// terminalQueryReader is the child's output as its reader sees it once queries are answered: a
// filter that answers and passes on as it is read, so that nothing copies the output beside its
// reader, and output goes no faster than it is read. A query's answer is written to the child's
// input before the text around the query is handed on, as far as the input takes it without
// waiting (the process loop that reads the output never waits for the child): a child that leaves
// a full input unread gets no more answers.
class terminalQueryReader : public base::ForwardingReadCloser {
 public:
  terminalQueryReader(std::unique_ptr<base::ReadCloser> original, std::shared_ptr<WriteCloser> input)
      : ForwardingReadCloser(std::move(original)), input_(std::move(input)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    return filtered(buf, [this](std::span<char> in) { return inner_->Read(in); });
  }

 protected:
  // filtered hands out what read gives, answered and with its queries taken out.
  template <class ReadFn>
  base::Result<size_t> filtered(std::span<char> buf, const ReadFn& read) {
    if (buf.empty()) return 0;
    for (;;) {
      if (outAt_ < out_.size()) {
        const size_t n = std::min(buf.size(), out_.size() - outAt_);
        std::memcpy(buf.data(), out_.data() + outAt_, n);
        outAt_ += n;
        return n;
      }
      if (ended_) return std::unexpected(endErr_);
      char in[8192];
      // Room for what a finished sequence gives back: one read's output fits buf whole.
      const size_t room = buf.size() > kMaxSequence ? std::min(sizeof in, buf.size() - kMaxSequence) : sizeof in;
      auto n = read(std::span<char>(in, room));
      out_.clear();
      outAt_ = 0;
      if (!n) {
        // An unfinished sequence at the end of the output is never lost.
        ended_ = true;
        endErr_ = base::Is(n.error(), base::ErrClosed) ? base::ErrClosed : base::ErrEOF;
        out_ = responder_.TakePending();
        continue;
      }
      if (*n == 0) return 0;
      Responder::Result r = responder_.Process(std::string_view(in, *n));
      // Answers are dropped when the child has no input; one it refuses ends the output.
      if (!r.Answers.empty() && input_ && !answer(r.Answers)) {
        ended_ = true;
        endErr_ = base::ErrEOF;
        continue;
      }
      out_ = std::move(r.Output);
    }
  }

 private:
  bool answer(std::string_view text) { return input_->WriteReady(text).has_value(); }

  std::shared_ptr<WriteCloser> input_;
  Responder responder_;
  std::string out_;  // to hand out, from outAt_
  size_t outAt_ = 0;
  bool ended_ = false;
  base::Error endErr_;
};

// readyTerminalQueryReader is the filter over a pipe of Spawn's, which the process loop reads.
class readyTerminalQueryReader final : public terminalQueryReader, public ReadyReader {
 public:
  readyTerminalQueryReader(std::unique_ptr<base::ReadCloser> original, ReadyReader* ready,
                           std::shared_ptr<WriteCloser> input)
      : terminalQueryReader(std::move(original), std::move(input)), ready_(ready) {}
  int Fd() override { return ready_->Fd(); }
  base::Result<size_t> ReadReady(std::span<char> buf) override {
    return filtered(buf, [this](std::span<char> in) { return ready_->ReadReady(in); });
  }

 private:
  ReadyReader* ready_;  // inner_ as the loop reads it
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
  if (p.StdoutReady) {
    auto filter = std::make_unique<readyTerminalQueryReader>(std::move(p.Stdout), p.StdoutReady, p.Stdin);
    p.StdoutReady = filter.get();
    p.Stdout = std::move(filter);
    return;
  }
  p.Stdout = std::make_unique<terminalQueryReader>(std::move(p.Stdout), p.Stdin);
}

}  // namespace adk::sandbox::pty
