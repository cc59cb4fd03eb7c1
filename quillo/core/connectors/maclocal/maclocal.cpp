#include "quillo/core/connectors/maclocal/maclocal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quillo::core::connectors::maclocal {

namespace {

constexpr std::string_view kUnsupportedCode = "unsupported_platform";
constexpr std::string_view kUnsupportedMessage = "mac local connectors are not available on this platform";
constexpr std::string_view kInvalidCode = "invalid_request";

// ctxReader reads a file descriptor and gives up as soon as the context ends.
class ctxReader {
 public:
  ctxReader(const base::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_[0] = wake_[1] = -1;
      return;
    }
    sub_ = base::AfterFunc(ctx, [w = wake_[1]] { (void)!write(w, "x", 1); });
  }
  ~ctxReader() {
    sub_.Cancel();
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }
  ctxReader(const ctxReader&) = delete;
  ctxReader& operator=(const ctxReader&) = delete;

  // Read appends up to max bytes to buf; 0 means end of input.
  base::Result<size_t> Read(std::string& buf, size_t max) {
    if (wake_[0] < 0) return std::unexpected(base::Errno(EMFILE));
    for (;;) {
      if (auto err = ctx_.Err()) return std::unexpected(err);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::Errno(errno));
      }
      if (fds[1].revents != 0) return std::unexpected(ctx_.Err() ? ctx_.Err() : base::Canceled);
      if (fds[0].revents == 0) continue;
      size_t old = buf.size();
      buf.resize(old + max);
      ssize_t got = read(fd_, buf.data() + old, max);
      if (got < 0) {
        buf.resize(old);
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(base::Errno(errno));
      }
      buf.resize(old + static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
  }

 private:
  base::Context ctx_;
  int fd_;
  int wake_[2] = {-1, -1};
  base::Subscription sub_;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string answer(std::string_view code, std::string_view message) {
  base::json::Writer w;
  w.BeginObject().Key("version").Int(1).Key("error").BeginObject();
  w.Key("code").String(code).Key("message").String(message);
  w.EndObject().EndObject();
  return w.Take() + "\n";
}

enum class readOutcome { ok, invalid, tooLarge, empty, failed };

// readRequest reads until one complete JSON object has arrived, without waiting for the end of
// input: the client may keep its end open while it waits for the answer.
readOutcome readRequest(const base::Context& ctx, int in, std::string* detail) {
  ctxReader reader(ctx, in);
  std::string buf;
  for (;;) {
    size_t room = MaxAuthorizationRequestBytes + 1 - buf.size();
    auto n = reader.Read(buf, std::min<size_t>(room, 64 * 1024));
    if (!n) return readOutcome::failed;
    size_t start = buf.find_first_not_of(" \t\r\n");
    if (start != std::string::npos) {
      if (buf[start] != '{') {
        *detail = "request must be a JSON object";
        return readOutcome::invalid;
      }
      auto value = base::json::FirstValue(buf);
      if (value) {
        if (start + value->size() > MaxAuthorizationRequestBytes) return readOutcome::tooLarge;
        return readOutcome::ok;
      }
      bool incomplete = value.error().Text() == "unexpected end of JSON input";
      if (!incomplete) {
        *detail = value.error().Text();
        return readOutcome::invalid;
      }
    }
    if (buf.size() > MaxAuthorizationRequestBytes) return readOutcome::tooLarge;
    if (*n == 0) {
      if (start == std::string::npos) return readOutcome::empty;
      *detail = "unexpected end of JSON input";
      return readOutcome::invalid;
    }
  }
}

}  // namespace

int ServeAuthorization(const base::Context& ctx, int in, int out) {
  std::string detail;
  std::string reply;
  switch (readRequest(ctx, in, &detail)) {
    case readOutcome::ok:
      reply = answer(kUnsupportedCode, kUnsupportedMessage);
      break;
    case readOutcome::invalid:
      reply = answer(kInvalidCode, "invalid request: " + detail);
      break;
    case readOutcome::tooLarge:
      reply = answer(kInvalidCode, "request exceeds 1 MiB");
      break;
    case readOutcome::empty:
      reply = answer(kInvalidCode, "empty request");
      break;
    case readOutcome::failed:
      return 1;
  }
  (void)writeAll(out, reply);
  return 1;
}

}  // namespace quillo::core::connectors::maclocal
