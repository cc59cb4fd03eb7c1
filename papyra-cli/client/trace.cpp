#include "papyra-cli/client/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace papyra_cli::client {
namespace {

constexpr size_t kReplyCut = 8192;

// replyCode is the reply's top-level code when the whole reply is an object whose code is an
// integer (a fraction, an exponent, text or an array give none).
std::optional<int64_t> replyCode(std::string_view reply) {
  auto ms = base::json::Members(reply);
  if (!ms) return std::nullopt;
  std::optional<std::string_view> code;
  for (const auto& m : *ms) {
    if (m.key == "code") code = m.value;
  }
  if (!code || code->find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  auto v = base::ParseInt(*code);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

void AppendTrace(const sys::System& sys, const std::string& path, std::string_view tool,
                 std::string_view args, base::Duration elapsed, std::string_view reply,
                 const base::Error& err) {
  if (path.empty()) return;
  std::string line = "{\"ts\":";
  base::json::AppendString(line, base::FormatRFC3339UTC(sys.Clock->Now()));
  line += ",\"tool\":";
  base::json::AppendString(line, tool);
  line += ",\"args\":";
  if (args.empty()) {
    line += "null";
  } else if (auto bad = base::json::AppendCompact(line, args)) {
    sys.Say(base::Sprintf("trace: marshal error: %v\n", bad));
    return;
  }
  if (!reply.empty()) {
    line += ",\"response\":";
    std::string cut(reply.substr(0, kReplyCut));
    if (reply.size() > kReplyCut) cut += "...";
    if (base::json::Valid(cut) || base::json::AppendCompact(line, cut)) base::json::AppendString(line, cut);
    if (auto code = replyCode(reply)) line += ",\"code\":" + std::to_string(*code);
  }
  line += ",\"elapsed_ms\":" +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (err) {
    line += ",\"error\":";
    base::json::AppendString(line, err.Text());
  }
  line += "}\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    sys.Say(base::Sprintf("trace: open %s failed: %v\n", path, base::PathErr("open", path, errno)));
    return;
  }
  // One write: concurrent writers' lines do not interleave. Write errors are not reported.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace papyra_cli::client
