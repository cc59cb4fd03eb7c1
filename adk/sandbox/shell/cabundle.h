// The combined CA bundle of the application's Python runtime: the certifi bundle of the runtime
// followed by the system's certificates, in one PEM file beside the runtime
// ("combined-ca-bundle.pem" in the runtime root), so that Python programs trust both. The
// environment of Python processes and of shell commands with a configured interpreter points
// REQUESTS_CA_BUNDLE and SSL_CERT_FILE at it, unless they are set already.
//
// A built bundle is handed out again for 60 s before it is built anew; a failure is remembered for
// 5 minutes (a bundle file that is still there keeps being handed out meanwhile). Builds in one
// process are serialised. There is no keychain on this platform: the system part is the first
// readable system PEM file.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/shell/environment.h"
#include "base/clock.h"
#include "base/error.h"

namespace adk::sandbox::shell {

struct CABundleOptions {
  const base::Clock* Clock = nullptr;  // the real clock when null
  // SystemFiles are the system PEM files, the first readable non-empty one wins; empty: the
  // distribution's bundle, then /etc/ssl/cert.pem and /private/etc/ssl/cert.pem.
  std::vector<std::string> SystemFiles;
  // ReadFile reads a certificate file; empty: the file system.
  std::function<base::Result<std::string>(const std::string&)> ReadFile;
  // Write replaces the bundle file; empty: writeCombinedCABundleAtomic.
  std::function<base::Error(const std::string& path, std::string_view data)> Write;
};

class CombinedCABundle {
 public:
  explicit CombinedCABundle(CABundleOptions opts = {});

  // Build returns the bundle path of the interpreter, built or reused, or empty when no bundle is
  // available. It never fails; problems are logged.
  std::string Build(const std::string& executable);
  // EnvWith returns env with REQUESTS_CA_BUNDLE and SSL_CERT_FILE added where missing (names
  // compared upper-cased); with both present nothing is built.
  Environment EnvWith(const Environment& env, const std::string& executable);

 private:
  struct entry {
    bool available = false;
    base::Time refreshAfter{};
  };
  std::string recordFailure(const std::string& path, bool previousUsable);
  std::string readCertifi(const std::string& executable);
  std::string readSystem();

  CABundleOptions opts_;
  const base::Clock& clock_;
  std::mutex mu_;  // held for a whole build: reads, write and all
  std::map<std::string, entry> cache_;
};

// ProcessCABundle is the process's one bundle cache.
CombinedCABundle& ProcessCABundle();

// combinedCABundlePath is "combined-ca-bundle.pem" in the parent of the executable's folder.
std::string combinedCABundlePath(std::string_view executable);
// detectCertifiBundle finds certifi's cacert.pem under the runtime roots (the parent of the
// executable's folder, then that folder); empty when none.
std::string detectCertifiBundle(std::string_view executable);
// writeCombinedCABundleAtomic writes data to a temporary file beside path (mode 0644), syncs it and
// renames it over path, then syncs the folder.
base::Error writeCombinedCABundleAtomic(const std::string& path, std::string_view data);

}  // namespace adk::sandbox::shell
