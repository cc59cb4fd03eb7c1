// Chromium starts Debian's chromium headless for one test: a private profile in a folder of the
// test's own, no network of its own (background networking, updates and sync off), its DevTools
// endpoint on a free loopback port (--remote-debugging-port=0, read back from the profile). As
// root it runs without its sandbox, which it refuses to start with as root. It is stopped by its
// pid when destroyed, and killed when the thread that started it ends. Test code only.
//
//   auto browser = testsupport::Chromium::Start(dir.path());
//   if (!browser) GTEST_SKIP() << testsupport::Chromium::SkipReason();
//   ... ws://127.0.0.1:<browser->DevToolsPort()>/... ...
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace testsupport {

class Chromium {
 public:
  // Start returns a running browser whose profile lives in dir/chromium, or null when none can
  // start here (not installed, or it ended before it listened); SkipReason says why.
  static std::unique_ptr<Chromium> Start(const std::string& dir);
  static std::string SkipReason();

  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  int DevToolsPort() const { return port_; }
  // Log is what the browser wrote to its standard output and error.
  std::string Log() const;

 private:
  Chromium() = default;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
