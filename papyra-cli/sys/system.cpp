#include "papyra-cli/sys/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"

extern char** environ;

namespace papyra_cli::sys {

std::string_view OS() { return "linux"; }

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

Environment Environment::FromProcess() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first of two entries of one name is what getenv answers.
    env.vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string Environment::Get(std::string_view key) const {
  auto it = vars_.find(key);
  return it == vars_.end() ? std::string() : it->second;
}

bool Environment::Has(std::string_view key) const { return vars_.find(key) != vars_.end(); }

void Environment::Set(std::string_view key, std::string value) { vars_[std::string(key)] = std::move(value); }

std::string System::DataDir() const {
  const std::string home = Home();
  return home.empty() ? std::string() : base::fs::Join({home, "." + S->CLIName});
}

std::string System::ConfigDir() const {
  const std::string xdg = Env->Get("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.starts_with('/')) return xdg;
  const std::string home = Home();
  return home.empty() ? std::string() : base::fs::Join({home, ".config"});
}

std::string System::TempRoot() const {
  const std::string t = Env->Get("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

bool FDInput::IsCharDevice() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

base::Result<std::string> FDInput::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    return std::unexpected(base::PathErr("read", "/dev/stdin", errno));
  }
}

base::Result<std::string> FDInput::ReadLine() {
  // One byte at a time: what follows the line stays unread for whoever reads next.
  std::string out;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n == 1) {
      if (c == '\n') return out;
      out.push_back(c);
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    return std::unexpected(base::PathErr("read", "/dev/stdin", errno));
  }
}

base::Error FDWriter::Write(std::string_view data) { return base::WriteFull(fd_, data); }

}  // namespace papyra_cli::sys
