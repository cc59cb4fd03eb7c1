#include "rer-over/pkg/sse/sse.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/fmt.h"
#include "base/forwarding_io.h"

namespace rer_over::pkg::sse {

const base::Error ErrTooLong = base::New("token too long");

base::Error TooLongError(size_t maxMessage) {
  return base::Errorf("event longer than %d bytes: %w", static_cast<int64_t>(maxMessage), ErrTooLong);
}

namespace {

const base::Error errNoProgress = base::New("multiple Read calls return no data or error");

std::string_view trimHeader(std::string_view v) {
  if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return v;
}

}  // namespace

sse::Event ParseEvent(std::string_view msg) {
  sse::Event ev;
  while (!msg.empty()) {
    const size_t end = msg.find_first_of("\r\n");
    const std::string_view line = msg.substr(0, end);
    msg.remove_prefix(end == std::string_view::npos ? msg.size() : end + 1);
    if (line.empty()) continue;
    if (line.starts_with("id:")) {
      ev.ID = trimHeader(line.substr(3));
    } else if (line.starts_with("data:")) {
      ev.Data.append(trimHeader(line.substr(5)));
      ev.Data += '\n';
    } else if (line == "data") {
      ev.Data += '\n';
    } else if (line.starts_with("event:")) {
      ev.Event = trimHeader(line.substr(6));
    } else if (line.starts_with("retry:")) {
      ev.Retry = trimHeader(line.substr(6));
    }
  }
  return ev;
}

// Scanner cuts the body into messages. It remembers how far it has looked into the pending bytes,
// so a large message arriving in small reads is scanned once, not once per read.
class Parser::Scanner {
 public:
  Scanner(base::Reader& r, size_t max, bool skim)
      : r_(r), buf_(std::min(kInitialBufferSize, max), '\0'), max_(max), skim_(skim) {}

  base::Result<std::string> Next() {
    cut_ = false;
    for (;;) {
      if ((end_ > start_ || eof_) && (bomDone_ || dropBOM())) {
        const bool full = start_ == 0 && end_ == buf_.size() && buf_.size() >= max_;
        if (skipping_) {
          // The rest of a message over the bound is looked through for its end, not kept; a body
          // that ends inside it ends it.
          if (split(eof_) || eof_) {
            skipping_ = false;
            cut_ = true;
            return std::move(kept_);
          }
          passOver();
        } else {
          if (auto msg = split(eof_ || (full && !skim_))) return std::move(*msg);
          if (eof_) return std::unexpected(base::ErrEOF);
          if (full && skim_) {
            kept_.assign(buf_.data(), std::min(kSkimKeep, end_));
            skipping_ = true;
            passOver();
          }
        }
      }
      // A failed read ends the stream; the unfinished message before it is not one, so it is dropped.
      if (err_) return std::unexpected(err_);
      if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        if (buf_.size() >= max_) return std::unexpected(TooLongError(max_));
        buf_.resize(std::min(buf_.size() * 2, max_));
      }
      for (int empty = 0;; ++empty) {
        if (empty == 100) {
          err_ = errNoProgress;
          break;
        }
        auto n = r_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
        if (!n) {
          if (base::Is(n.error(), base::ErrEOF)) {
            eof_ = true;
          } else {
            err_ = n.error();
          }
          break;
        }
        if (*n > 0) {
          end_ += *n;
          break;
        }
      }
    }
  }

  bool cut() const { return cut_; }

 private:
  // split looks for the blank line that ends the pending message. final means no more bytes will
  // come (end of body, or the buffer is at its limit): a trailing CR then ends a line by itself, and
  // leftover bytes at the end of the body form the last message.
  std::optional<std::string> split(bool final) {
    const char* data = buf_.data() + start_;
    const size_t size = end_ - start_;
    for (; pos_ < size; ++pos_) {
      const char b = data[pos_];
      if (afterCR_) {
        afterCR_ = false;
        if (b == '\n') continue;  // the LF of a CR LF line end
      }
      if (b != '\n' && b != '\r') {
        atLineStart_ = false;
        continue;
      }
      if (!atLineStart_) {
        atLineStart_ = true;
        lineEnd_ = pos_;
        afterCR_ = b == '\r';
        continue;
      }
      // A second line end in a row: the message is complete.
      size_t sepEnd = pos_ + 1;
      if (b == '\r') {
        if (pos_ + 1 == size && !eof_ && !final) return std::nullopt;  // CR or CR LF? wait for the next byte
        if (pos_ + 1 < size && data[pos_ + 1] == '\n') sepEnd = pos_ + 2;
      }
      std::string msg(data, lineEnd_);
      consume(sepEnd);
      return msg;
    }
    if (eof_ && size > 0) {
      std::string msg(data, size);
      consume(size);
      return msg;
    }
    return std::nullopt;
  }

  // dropBOM drops one byte-order mark at the start of the stream, as the event-stream format
  // does. False while the bytes so far could still be the start of one.
  bool dropBOM() {
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    const std::string_view have(buf_.data() + start_, end_ - start_);
    if (!eof_ && have.size() < bom.size() && bom.starts_with(have)) return false;
    if (have.starts_with(bom)) start_ += bom.size();
    bomDone_ = true;
    return true;
  }

  // passOver drops the pending bytes looked at so far, keeping where the scan stands in its line.
  void passOver() {
    start_ += pos_;
    pos_ = 0;
    lineEnd_ = 0;
  }

  void consume(size_t n) {
    start_ += n;
    pos_ = 0;
    lineEnd_ = 0;
    atLineStart_ = false;
    afterCR_ = false;
  }

  base::Reader& r_;
  std::string buf_;
  const size_t max_;
  const bool skim_;
  bool skipping_ = false;  // inside a message over the bound, its start kept in kept_
  std::string kept_;
  bool cut_ = false;  // the message handed out last was skimmed
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool bomDone_ = false;
  base::Error err_;
  // Scan state of the pending message, relative to start_.
  size_t pos_ = 0;
  size_t lineEnd_ = 0;
  bool atLineStart_ = false;
  bool afterCR_ = false;
};

Parser::Parser(std::unique_ptr<base::Reader> body, size_t maxMessage)
    : Parser(std::move(body), ParserOptions{.MaxMessage = maxMessage, .SkimLong = false}) {}

Parser::Parser(std::unique_ptr<base::Reader> body, ParserOptions opts)
    : body_(std::move(body)),
      scanner_(std::make_unique<Scanner>(*body_, std::max<size_t>(opts.MaxMessage, 1), opts.SkimLong)),
      closer_(dynamic_cast<base::Closer*>(body_.get())) {}

Parser::~Parser() = default;

base::Result<std::string> Parser::ReadMsg() { return scanner_->Next(); }

bool Parser::LastCut() const { return scanner_->cut(); }

base::Result<sse::Event> Parser::ReadEvent() {
  for (;;) {
    auto msg = ReadMsg();
    if (!msg) return std::unexpected(msg.error());
    sse::Event ev = ParseEvent(*msg);
    ev.Cut = LastCut();
    if (!ev.Empty()) return ev;
  }
}

base::Error Parser::Close() {
  if (!closer_) return {};
  return closer_->Close();
}

std::unique_ptr<Parser> NewSSEReadCloser(std::unique_ptr<base::Reader> body) {
  return std::make_unique<Parser>(std::move(body));
}

namespace {

// wholeBody frames a JSON document as one event: "data: " before each of its lines, a blank line
// after it, then the trailer. Carriage returns are dropped (white space to JSON): a document's
// CR LF would otherwise end its data lines twice.
class wholeBody final : public base::ForwardingReadCloser {
 public:
  wholeBody(std::unique_ptr<base::ReadCloser> body, std::string trailer)
      : ForwardingReadCloser(std::move(body)), pending_("data: "), trailer_(std::move(trailer)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    while (pos_ == pending_.size()) {
      if (ended_) return std::unexpected(base::ErrEOF);
      pending_.clear();
      pos_ = 0;
      auto n = inner_->Read(std::span<char>(in_, sizeof in_));
      if (!n) {
        if (!base::Is(n.error(), base::ErrEOF)) return std::unexpected(n.error());
        ended_ = true;
        pending_ = "\n\n" + trailer_;
        continue;
      }
      for (size_t i = 0; i < *n; ++i) {
        if (in_[i] == '\r') continue;
        pending_ += in_[i];
        if (in_[i] == '\n') pending_ += "data: ";
      }
    }
    const size_t k = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string pending_;
  size_t pos_ = 0;
  std::string trailer_;
  bool ended_ = false;
  char in_[16384];
};

}  // namespace

std::unique_ptr<base::ReadCloser> NewWholeBodyStream(std::unique_ptr<base::ReadCloser> body, std::string trailer) {
  return std::make_unique<wholeBody>(std::move(body), std::move(trailer));
}

}  // namespace rer_over::pkg::sse
