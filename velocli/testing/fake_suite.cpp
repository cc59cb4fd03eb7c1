#include "velocli/testing/fake_suite.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace velocli::testing {

std::string FakeSuiteProgram() { return VELOCLI_FAKESUITE_PROGRAM; }

base::Error InstallFakeSuite(const std::string& path) {
  if (auto err = base::fs::MkdirAll(base::fs::Dir(path), 0755)) return err;
  return base::fs::Symlink(FakeSuiteProgram(), path);
}

base::Error WriteScenario(const std::string& path, const Scenario& s) {
  auto text = base::record::Marshal(s);
  if (!text) return text.error();
  return base::fs::WriteFileAtomic(path, *text, 0600);
}

base::Result<std::vector<LogEntry>> ReadLog(const std::string& path) {
  std::vector<LogEntry> out;
  if (!base::fs::Exists(path)) return out;
  auto text = base::fs::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  for (const std::string& line : base::Split(*text, "\n")) {
    if (line.empty()) continue;
    auto e = base::record::Decode<LogEntry>(line);
    if (!e) return std::unexpected(base::Errorf("fake suite log: %w", e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::vector<LogEntry> Events(const std::vector<LogEntry>& log, std::string_view event) {
  std::vector<LogEntry> out;
  for (const auto& e : log) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

std::string NewProofKey() {
  auto key = rer_over::pkg::encrypt::RandomBytes(32);
  return rer_over::pkg::encrypt::StdEncode(key.value_or(std::string(32, '\x42')));
}

base::Error WriteProofKey(const std::string& config_home, const std::string& key) {
  const std::string dir = base::fs::Join({config_home, "velocli"});
  if (auto err = base::fs::MkdirPrivate(dir)) return err;
  return base::fs::WriteSecretFile(base::fs::Join({dir, "proof-key"}), key + "\n");
}

base::Error WriteInfoPlist(const std::string& bundle, const std::string& short_version,
                           const std::string& build) {
  const std::string contents = base::fs::Join({bundle, "Contents"});
  if (auto err = base::fs::MkdirAll(contents, 0755)) return err;
  std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  if (!short_version.empty())
    plist += "  <key>CFBundleShortVersionString</key>\n  <string>" + short_version + "</string>\n";
  if (!build.empty()) plist += "  <key>CFBundleVersion</key>\n  <string>" + build + "</string>\n";
  plist += "</dict>\n</plist>\n";
  return base::fs::WriteFile(base::fs::Join({contents, "Info.plist"}), plist);
}

Step Reply(std::string json) { return Step{.reply = std::move(json)}; }
Step Text(std::string text) { return Step{.text = std::move(text)}; }

base::Result<Fifo> Fifo::Make(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return std::unexpected(base::PathErr("mkfifo", path, errno));
  // Open for reading and writing, a FIFO never waits for the other end.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathErr("open", path, errno));
  return Fifo(path, fd);
}

Fifo::~Fifo() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error Fifo::Wait(base::Duration bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  struct pollfd p = {fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(ms));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return base::Errorf("fifo %s: nothing came within %d ms", path_, ms);
  char c = 0;
  if (::read(fd_, &c, 1) != 1) return base::PathErr("read", path_, errno);
  return {};
}

base::Error Fifo::Release() {
  const char c = '1';
  if (::write(fd_, &c, 1) != 1) return base::PathErr("write", path_, errno);
  return {};
}

}  // namespace velocli::testing
