// papyra-cli: one operation of the cloud-documents tool service per run.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "papyra-cli/app/app.h"
#include "papyra-cli/keychain/keychain.h"
#include "papyra-cli/sys/system.h"
#include "rer-over/pkg/encrypt/crypto.h"

int main(int argc, char** argv) {
  namespace sys = papyra_cli::sys;
  // A reader that went away makes a write fail, not the program die.
  ::signal(SIGPIPE, SIG_IGN);
  sys::Environment env = sys::Environment::FromProcess();
  sys::FDWriter out(STDOUT_FILENO), err(STDERR_FILENO);
  sys::FDInput in(STDIN_FILENO);
  auto keys = papyra_cli::keychain::NewSecretService();
  sys::System s;
  s.S = &sys::BuildSettings();
  s.Env = &env;
  s.Out = &out;
  s.Err = &err;
  s.In = &in;
  s.Clock = &base::RealClock();
  s.Random = [](size_t n) { return rer_over::pkg::encrypt::RandomBytes(n); };
  s.Keys = keys.get();
  s.Executable = [] { return base::fs::Executable(); };
  s.Getwd = [] { return base::fs::Getwd(); };
  s.Getppid = [] { return static_cast<int64_t>(::getppid()); };
  s.Getuid = []() -> std::optional<uint32_t> { return static_cast<uint32_t>(::getuid()); };
  // A CA bundle named by SSL_CERT_FILE replaces the system's roots, as it does for the system's
  // own TLS tools.
  s.Transport = rer_over::pkg::httpclient::NewPlatformTransport({.TLSCAFile = env.Get("SSL_CERT_FILE")});
  s.Ctx = base::Context::Background();
  return papyra_cli::app::Main(s, std::vector<std::string>(argv + 1, argv + argc));
}
