#include "velocli/testing/caller_chain.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "adk/sandbox/pty/spawner.h"
#include "base/fmt.h"
#include "base/fs.h"

namespace velocli::testing {

std::string TrustedDir() { return VELOCLI_TRUSTED_DIR; }
std::string LauncherProgram() { return VELOCLI_LAUNCHER_PROGRAM; }

namespace {

std::string tool(const char* name) {
  return adk::sandbox::pty::LookPath(name).value_or(std::string("/usr/bin/") + name);
}

}  // namespace

base::Result<CallerChain> CallerChain::Make(ChainOptions opts) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (opts.Unprivileged && uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    uid = nobody ? nobody->pw_uid : 65534;
    gid = nobody ? nobody->pw_gid : 65534;
  }
  if (opts.Trusted) {
    // The build makes the trusted folder's copies (velocli/testing/CMakeLists.txt): a test run as
    // any user who can read the build writes nothing there.
    const std::string app = base::fs::Join({TrustedDir(), opts.Name});
    if (!base::fs::Exists(app))
      return std::unexpected(base::Errorf("caller chain: no %s in the trusted folder %s (the build makes it)",
                                          opts.Name, TrustedDir()));
    return CallerChain("", app, uid, gid);
  }
  // An untrusted chain's copy lies in a fresh folder of its own outside the trusted folder.
  auto dir = base::fs::MakeTempDir("velocli-chain-untrusted-");
  if (!dir) return std::unexpected(dir.error());
  CallerChain chain(*dir, base::fs::Join({*dir, opts.Name}), uid, gid);
  // The chain's user must reach the copy.
  if (::chmod(dir->c_str(), 0755) != 0) return std::unexpected(base::PathErr("chmod", *dir, errno));
  auto launcher = base::fs::ReadFile(LauncherProgram());
  if (!launcher) return std::unexpected(launcher.error());
  if (auto err = base::fs::WriteFile(chain.App(), *launcher, 0755)) return std::unexpected(err);
  return chain;
}

CallerChain::~CallerChain() {
  if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);  // best effort: a leftover folder harms no test
}

bool CallerChain::OtherUser() const { return uid_ != ::geteuid(); }

std::vector<std::string> CallerChain::Command(const std::vector<std::string>& words, bool session) const {
  std::vector<std::string> out;
  if (OtherUser()) {
    out = {tool("setpriv"), "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
           "--clear-groups", "--"};
  }
  if (session) {
    // --wait: should setsid have to fork (its caller leads a process group), it still ends as the
    // chain ends.
    out.insert(out.end(), {tool("setsid"), "--wait", LauncherProgram()});
  }
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

std::string CallerChain::Program() const { return Command({}).front(); }

std::vector<std::string> CallerChain::Args(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> words = {app_, program};
  words.insert(words.end(), args.begin(), args.end());
  auto out = Command(words);
  out.erase(out.begin());
  return out;
}

base::Error CallerChain::Share(const std::string& path) const {
  if (!OtherUser()) return {};
  if (::lchown(path.c_str(), uid_, gid_) != 0) return base::Errno(errno);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid_, gid_) != 0) return base::Errno(errno);
  }
  if (ec) return base::New(ec.message());
  return {};
}

}  // namespace velocli::testing
