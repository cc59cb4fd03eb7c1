// Fuzz target: the bytes are a stream the client could write. They go through the message line
// scanner in reads of varying size; every line goes through ParseMessage. A parsed message must
// write back as one line that parses to the same message; a refused line must get a well-formed
// answer; the record decoders must take whatever params arrive.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "quillo/protocol/message.h"
#include "quillo/protocol/methods.h"
#include "quillo/protocol/notifications.h"

namespace {

using namespace quillo::protocol;

// chunkedReader serves its data in reads whose sizes follow a small cycle, so the scanner's
// buffer moves and grows at many different offsets.
class chunkedReader : public base::Reader {
 public:
  chunkedReader(std::string_view data, uint8_t seed) : data_(data), seed_(seed) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return std::unexpected(base::ErrEOF);
    const size_t want = 1 + (seed_ + step_++ * 7) % 61;
    const size_t n = std::min({buf.size(), want, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  uint8_t seed_;
  size_t pos_ = 0;
  size_t step_ = 0;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void exerciseLine(std::string_view line) {
  auto parsed = ParseMessage(line);
  if (!parsed) {
    auto answer = Marshal(NewMessageErrorResponse(parsed.error()));
    check(answer.has_value(), "error answer encodes");
    check(answer->find('\n') == std::string::npos, "error answer is one line");
    // The id is null, or the line's own when nesting past the reader's depth stopped it.
    const auto* d = base::As<messageDecodeError>(parsed.error());
    const std::string id = d && !d->ID().empty() ? d->ID() : "null";
    check(answer->starts_with(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32)"), "error answer shape");
    return;
  }
  const JSONRPCMessage& m = parsed->Message;
  auto written = Marshal(m);
  check(written.has_value(), "parsed message encodes");
  check(written->find('\n') == std::string::npos, "message is one line");
  auto again = ParseMessage(*written);
  check(again.has_value(), "written message parses");
  check(again->Kind == parsed->Kind, "kind survives");
  check(again->Message.ID == m.ID, "id survives byte for byte");
  check(again->Message.Method == m.Method, "method survives");
  auto rewritten = Marshal(again->Message);
  check(rewritten.has_value() && *rewritten == *written, "writing is stable");
  (void)StringID(m.ID);

  if (!m.Params.empty()) {
    (void)Decode<AgentInput>(m.Params);
    (void)Decode<SessionListRequest>(m.Params);
    (void)Decode<ConnectorCheckRequest>(m.Params);
    (void)ParseEditedCanvasFiles(m.Params);
    JSONRPCMessage n = m;
    const std::string before = n.Params;
    if (AttachSessionID(&n, "S")) check(n.Params == before, "failed attach leaves params");
    (void)AttachCreateTime(&n, 1);
    (void)CreateTimeOf(&n);
    rer_over::ollmagent::agui::v3::UserInput input(m.Params);
    auto scoped = NewNotificationFromAGUIEvent("R", &input, 1);
    if (scoped) check(!Marshal(*scoped)->empty(), "run-scoped notification encodes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr int64_t kLimit = 4096;
  chunkedReader r(input, data[0]);
  auto sc = newMessageScanner(r, kLimit);
  size_t consumed = 0;
  while (sc.Scan()) {
    const std::string_view line = sc.Bytes();
    check(line.size() <= size_t(kLimit), "line within limit");
    check(line.find('\n') == std::string_view::npos, "line holds no terminator");
    consumed += line.size();
    check(consumed <= input.size(), "lines come from the input");
    exerciseLine(line);
  }
  if (sc.Err()) check(base::Is(sc.Err(), ErrMessageTooLarge), "only the size error can end the scan");
  return 0;
}
