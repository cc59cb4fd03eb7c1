// Server-sent-event reading: a response body of content type text/event-stream cut into messages,
// each parsed into an Event, and a typed reader that turns each event into a caller's value. It only
// frames and parses; callers decode the data and recognise their end markers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace rer_over::pkg::sse {

// A message must fit, with its separator, in a buffer that starts at 4 KiB and grows to 4 MiB
// (or the parser's own limit). The first buffer stays below the allocator's mapping threshold: a
// stream's buffer comes from the heap, not from fresh pages that each answer faults in anew. It is
// no larger than most events need: a model's answer is many small ones, and a burst of turns holds
// one buffer a stream.
inline constexpr size_t kInitialBufferSize = 4096;
inline constexpr size_t kMaxMessageSize = 4194304;

// ErrTooLong ends reading when a message does not fit in the largest buffer. The error returned
// wraps it and names the bound: "event longer than 4194304 bytes: token too long".
extern const base::Error ErrTooLong;
// TooLongError is that error for a bound.
base::Error TooLongError(size_t maxMessage);

// A skimmed message keeps this much of its start.
inline constexpr size_t kSkimKeep = 65536;

// ParserOptions are a parser's bounds. A message must fit in MaxMessage bytes (the buffer grows to
// it); one that does not fails the read with ErrTooLong, unless SkimLong: then its first kSkimKeep
// bytes are kept, the rest is passed over unread, and the event is handed out Cut, for a reader
// that knows which of its events only repeat what came before.
struct ParserOptions {
  size_t MaxMessage = kMaxMessageSize;
  bool SkimLong = false;
};

// Event is one parsed message; each field is empty when the message lacks it.
struct Event {
  std::string ID;     // the last "id:" line
  std::string Event;  // the last "event:" line
  std::string Data;   // every "data:" line, each followed by one line feed
  std::string Retry;  // the last "retry:" line, not interpreted
  bool Cut = false;   // the message was over the bound and skimmed: Data holds its start only

  bool Equal(const sse::Event& other) const {
    return ID == other.ID && Event == other.Event && Data == other.Data && Retry == other.Retry;
  }
  bool Empty() const { return ID.empty() && Event.empty() && Data.empty() && Retry.empty(); }
};

// ParseEvent parses one message. Lines end at LF, CR or CR LF; unknown fields and comments are
// ignored. It never fails.
sse::Event ParseEvent(std::string_view msg);

// Parser reads a stream message by message. A message ends at the first blank line: two line ends in
// a row, where a line end is LF, CR or CR LF. One byte-order mark at the start of the stream is
// dropped; a later one is part of the line it stands in.
class Parser {
 public:
  // The parser owns the body; it closes it on Close when the body is also a base::Closer. A
  // message must fit in maxMessage bytes (the buffer grows to it).
  explicit Parser(std::unique_ptr<base::Reader> body, size_t maxMessage = kMaxMessageSize);
  Parser(std::unique_ptr<base::Reader> body, ParserOptions opts);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // ReadMsg returns the next message, base::ErrEOF at the end of the body, or the read or size error.
  // LastCut tells whether the message it returned last was skimmed.
  base::Result<std::string> ReadMsg();
  bool LastCut() const;
  // ReadEvent returns the next event that has at least one field; errors of ReadMsg pass through.
  base::Result<sse::Event> ReadEvent();
  // Close closes the body if it can be closed.
  base::Error Close();

 private:
  class Scanner;
  std::unique_ptr<base::Reader> body_;
  std::unique_ptr<Scanner> scanner_;
  base::Closer* closer_ = nullptr;
};

// NewSSEReadCloser sets up a parser over a body.
std::unique_ptr<Parser> NewSSEReadCloser(std::unique_ptr<base::Reader> body);

// NewWholeBodyStream reads a body that is one JSON document (an answer not streamed) as a stream of
// one event: every line of the document a data line, then the trailer as it is (more events, or
// nothing). The document is never held whole: it is framed as it is read, so that the parser's
// bound holds for it too. Closing closes the body.
std::unique_ptr<base::ReadCloser> NewWholeBodyStream(std::unique_ptr<base::ReadCloser> body, std::string trailer = "");

// GenericReader hands out one value of T per event.
template <class T>
class GenericReader {
 public:
  virtual ~GenericReader() = default;
  // Read returns the value the event function made of the next event, or the stream's error
  // (base::ErrEOF at its end).
  virtual base::Result<T> Read() = 0;
  // Close passes the error of the last Read (none, or base::ErrEOF after a stream read to its end)
  // to the finish function, then closes the body.
  virtual base::Error Close() = 0;
};

template <class T>
using EventFunc = std::function<base::Result<T>(const Event&)>;
using FinishFunc = std::function<void(const base::Error&)>;

namespace detail {

template <class T>
class genericReader final : public GenericReader<T> {
 public:
  genericReader(std::unique_ptr<base::Reader> body, EventFunc<T> event, FinishFunc finish, ParserOptions opts)
      : parser_(std::move(body), opts), event_(std::move(event)), finish_(std::move(finish)) {}

  base::Result<T> Read() override {
    auto ev = parser_.ReadEvent();
    if (!ev) {
      lastErr_ = ev.error();
      return std::unexpected(ev.error());
    }
    auto v = event_(*ev);
    lastErr_ = v ? base::Error() : v.error();
    return v;
  }

  base::Error Close() override {
    finish_(lastErr_);
    return parser_.Close();
  }

 private:
  Parser parser_;
  EventFunc<T> event_;
  FinishFunc finish_;
  base::Error lastErr_;
};

}  // namespace detail

// NewGenericReader builds a typed reader; an absent finish function does nothing.
template <class T>
std::unique_ptr<GenericReader<T>> NewGenericReader(std::unique_ptr<base::Reader> body, EventFunc<T> event,
                                                   FinishFunc finish = nullptr, ParserOptions opts = {}) {
  if (!finish) finish = [](const base::Error&) {};
  return std::make_unique<detail::genericReader<T>>(std::move(body), std::move(event), std::move(finish), opts);
}

}  // namespace rer_over::pkg::sse
