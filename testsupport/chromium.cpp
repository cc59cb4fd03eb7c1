#include "testsupport/chromium.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "testsupport/server_process.h"

namespace testsupport {
namespace {

constexpr auto kChromiumStartBound = std::chrono::seconds(30);

std::mutex reasonMu;
std::string& lastReason() {
  static std::string reason = "chromium is not installed (scripts/bootstrap installs Debian's chromium)";
  return reason;
}
void setReason(std::string why) {
  std::lock_guard g(reasonMu);
  lastReason() = std::move(why);
}

}  // namespace

std::string Chromium::SkipReason() {
  std::lock_guard g(reasonMu);
  return lastReason();
}

std::unique_ptr<Chromium> Chromium::Start(const std::string& dir) {
  const std::string program = internal::FindProgram("chromium");
  if (program.empty()) {
    setReason("chromium is not installed (scripts/bootstrap installs Debian's chromium)");
    return nullptr;
  }
  std::unique_ptr<Chromium> c(new Chromium());
  c->dir_ = base::fs::Join({dir, "chromium"});
  if (base::Error err = base::fs::MkdirAll(c->dir_ + "/profile", 0700)) {
    setReason("chromium: " + err.Text());
    return nullptr;
  }
  // The browser's temporary files (its singleton socket's folder among them) go into its own
  // folder, which is removed with it: a browser that is stopped leaves them behind.
  if (base::Error err = base::fs::MkdirAll(c->dir_ + "/tmp", 0700)) {
    setReason("chromium: " + err.Text());
    return nullptr;
  }
  std::vector<std::string> args = {"/usr/bin/env",
                                   "TMPDIR=" + c->dir_ + "/tmp",
                                   program,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-quic",
                                   "--user-data-dir=" + c->dir_ + "/profile",
                                   "--remote-debugging-port=0"};
  // Chromium will not start its sandbox as root; an ordinary user keeps it.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  c->pid_ = internal::SpawnServer(args, c->dir_ + "/chromium.log");
  if (c->pid_ <= 0) {
    setReason("chromium could not be started");
    return nullptr;
  }
  // The browser writes the port it took into the profile once it listens.
  const std::string portFile = c->dir_ + "/profile/DevToolsActivePort";
  const auto until = std::chrono::steady_clock::now() + kChromiumStartBound;
  while (std::chrono::steady_clock::now() < until) {
    if (internal::Reaped(c->pid_)) {
      c->pid_ = -1;
      setReason("chromium cannot start here: " + c->Log().substr(0, 2000));
      return nullptr;
    }
    auto text = base::fs::ReadFile(portFile);
    if (text && text->find('\n') != std::string::npos) {
      c->port_ = std::atoi(text->c_str());
      if (c->port_ > 0) return c;
    }
    // The browser tells its port only through the file; bounded by kChromiumStartBound.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  setReason("chromium did not open its DevTools port within 30 s: " + c->Log().substr(0, 2000));
  return nullptr;
}

Chromium::~Chromium() {
  if (pid_ > 0) internal::StopServer(pid_);
  if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);
}

std::string Chromium::Log() const { return base::fs::ReadFile(dir_ + "/chromium.log").value_or(""); }

}  // namespace testsupport
