#include "tests/e2e/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>

#include "base/fs.h"

namespace tests::e2e {

std::string Ask(ChildProcess& child, const std::string& line, const std::string& id) {
  child.WriteStdin(line + "\n");
  const std::string marker = "\"id\":" + id + ",";
  if (!child.WaitForStdout(marker)) {
    ADD_FAILURE() << "no answer with id " << id << " in:\n" << child.Stdout();
    return "";
  }
  for (const auto& l : Lines(child.Stdout())) {
    if (l.find(marker) != std::string::npos) return l;
  }
  return "";
}

std::string Request(int id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
         params + "}";
}

std::string AppServerLog(const std::string& home) {
  const std::string dir = home + "/logs/app-server";
  auto entries = base::fs::ReadDir(dir);
  if (!entries || entries->size() != 1) return "<no single log file in " + dir + ">";
  auto text = base::fs::ReadFile(base::fs::Join({dir, (*entries)[0].name}));
  return text ? *text : "<unreadable>";
}

std::string LogStartLine(const std::string& dir) {
  auto entries = base::fs::ReadDir(dir);
  if (!entries || entries->size() != 1) return "<no single log file in " + dir + ">";
  return "quillo: log: " + base::fs::Join({dir, (*entries)[0].name}) + " (a file a day)\n";
}

bool WaitOnFolder(const std::string& dir, const std::function<bool()>& done) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_GE(
      inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_TO), 0)
      << dir;
  // A minute, as the other waits on the sanitized programs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    // A change between the last look and the watch is seen at the next second's look at the latest.
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 1000) > 0) {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
    ok = done();
  }
  close(fd);
  return ok;
}

}  // namespace tests::e2e
