#include "quillo/core/connectors/maclocal/maclocal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "quillo/core/connectors/maclocal/catalog.h"
#include "quillo/core/connectors/maclocal/native.h"

namespace quillo::core::connectors::maclocal {

namespace {

constexpr std::string_view kInvalidRequest = "原生授权请求不合法";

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

std::string answerLine(const nlohmann::json& answer) { return base::json::Marshal(answer) + "\n"; }

// readRequest reads until one complete JSON value has arrived, without waiting for the end of
// input: the client may keep its end open while it waits for the answer. None: the request is
// invalid (unreadable, too large, not JSON, empty).
std::optional<std::string> readRequest(const base::Context& ctx, int in) {
  ctxReader reader(ctx, in);
  std::string buf;
  for (;;) {
    size_t room = MaxAuthorizationRequestBytes + 1 - buf.size();
    auto n = reader.Read(buf, std::min<size_t>(room, 64 * 1024));
    if (!n) return std::nullopt;
    size_t start = buf.find_first_not_of(" \t\r\n");
    if (start != std::string::npos) {
      size_t end = 0;
      auto value = base::json::FirstValue(std::string_view(buf).substr(start), &end);
      if (value) {
        if (start + value->size() > MaxAuthorizationRequestBytes) return std::nullopt;
        if (value->front() != '{') return std::nullopt;
        return std::string(*value);
      }
      if (value.error().Text() != "unexpected end of JSON input") return std::nullopt;
    }
    if (buf.size() > MaxAuthorizationRequestBytes || *n == 0) return std::nullopt;
  }
}

struct authorizeParams {
  std::string ConnectorName;
  static constexpr std::string_view kRecordName = "authorizeParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("connector_name", s.ConnectorName);
  }
};

struct authorizeRequest {
  nlohmann::json Version;
  std::string Method;
  authorizeParams Params;
  static constexpr std::string_view kRecordName = "authorizeRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("method", s.Method);
    v("params", s.Params);
  }
};

// connectorOf is the connector a valid request names.
std::optional<std::string> connectorOf(std::string_view text) {
  authorizeRequest req;
  if (auto err = base::record::UnmarshalValue(text, req)) return std::nullopt;
  if (!req.Version.is_number() || req.Version.get<double>() != 1) return std::nullopt;
  if (req.Method != "authorize" || !IsCatalogueConnector(req.Params.ConnectorName)) return std::nullopt;
  return req.Params.ConnectorName;
}

}  // namespace

int ServeAuthorization(const base::Context& ctx, int in, int out) {
  nlohmann::json answer;
  auto req = readRequest(ctx, in);
  // A stopped program answers nothing.
  if (ctx.Err()) return 1;
  auto connector = req ? connectorOf(*req) : std::nullopt;
  if (!connector) {
    answer = {{"error", kInvalidRequest}, {"version", 1}};
  } else {
    Native native({.Invoke = NativeInvokerOf(NewLinuxPlatform())});
    auto got = native.Authorize(ctx, *connector);
    if (got) {
      auto doc = base::json::Parse(*got);
      answer = {{"result", doc ? *doc : nlohmann::json()}, {"version", 1}};
    } else {
      answer = {{"error", got.error().Text()}, {"version", 1}};
    }
  }
  return writeAll(out, answerLine(answer)) ? 0 : 1;
}

}  // namespace quillo::core::connectors::maclocal
