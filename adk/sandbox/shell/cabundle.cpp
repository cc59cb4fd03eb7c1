#include "adk/sandbox/shell/cabundle.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::shell {

namespace {

constexpr base::Duration bundleFreshFor = std::chrono::seconds(60);
constexpr base::Duration failureFreshFor = std::chrono::minutes(5);

const std::vector<std::string>& defaultSystemFiles() {
  static const std::vector<std::string> files = {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem",
                                                 "/private/etc/ssl/cert.pem"};
  return files;
}

void logLine(const std::string& line) { rer_over::pkg::logs::Infof("%s", line); }

std::string upperText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isRegularFile(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st && st->IsRegular();
}

// appendPEM appends more to out, with a line feed between them when out lacks its last one.
void appendPEM(std::string& out, std::string_view more) {
  if (more.empty()) return;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += more;
}

std::vector<std::string> globSorted(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {  // matches come sorted
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

}  // namespace

std::string combinedCABundlePath(std::string_view executable) {
  return base::fs::Join({base::fs::Dir(base::fs::Dir(executable)), "combined-ca-bundle.pem"});
}

std::string detectCertifiBundle(std::string_view executable) {
  const std::string dir = base::fs::Dir(executable);
  for (const std::string& root : {base::fs::Dir(dir), dir}) {
    for (const char* pattern : {"lib/python3*/site-packages/certifi/cacert.pem", "Lib/site-packages/certifi/cacert.pem",
                                "lib/site-packages/certifi/cacert.pem"}) {
      auto found = globSorted(base::fs::Join({root, pattern}));
      if (!found.empty()) return found.front();
    }
  }
  return {};
}

base::Error writeCombinedCABundleAtomic(const std::string& path, std::string_view data) {
  const std::string dir = base::fs::Dir(path);
  std::string tmpl = base::fs::Join({dir, ".combined-ca-bundle-XXXXXX"});
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::PathErr("open", tmpl, errno);
  const std::string tmp = tmpl;
  struct removeTemp {
    const std::string& p;
    bool moved = false;
    ~removeTemp() {
      if (!moved) ::unlink(p.c_str());
    }
  } cleanup{tmp};
  base::Error first;
  if (::fchmod(fd, 0644) != 0) first = base::PathErr("chmod", tmp, errno);
  if (!first) first = base::WriteFull(fd, data, tmp);
  if (!first && ::fsync(fd) != 0) first = base::PathErr("sync", tmp, errno);
  if (::close(fd) != 0 && !first) first = base::PathErr("close", tmp, errno);
  if (first) return first;
  if (auto err = base::fs::Rename(tmp, path)) return err;
  cleanup.moved = true;
  return base::fs::SyncDir(dir);
}

CombinedCABundle::CombinedCABundle(CABundleOptions opts)
    : opts_(std::move(opts)), clock_(opts_.Clock ? *opts_.Clock : base::RealClock()) {
  if (opts_.SystemFiles.empty()) opts_.SystemFiles = defaultSystemFiles();
  if (!opts_.ReadFile) opts_.ReadFile = [](const std::string& p) { return base::fs::ReadFile(p); };
  if (!opts_.Write) opts_.Write = writeCombinedCABundleAtomic;
}

std::string CombinedCABundle::recordFailure(const std::string& path, bool previousUsable) {
  cache_[path] = entry{.available = previousUsable, .refreshAfter = clock_.Now() + failureFreshFor};
  return previousUsable ? path : std::string();
}

std::string CombinedCABundle::readCertifi(const std::string& executable) {
  const std::string path = detectCertifiBundle(executable);
  if (path.empty()) return {};
  auto got = opts_.ReadFile(path);
  if (!got || got->empty()) {
    logLine(base::Sprintf(
        "[python-ca] WARN: certifi certificate unavailable at %q; falling back to system certificates: %v", path,
        got ? base::New("empty file") : got.error()));
    return {};
  }
  return std::move(*got);
}

std::string CombinedCABundle::readSystem() {
  for (const auto& f : opts_.SystemFiles) {
    auto got = opts_.ReadFile(f);
    if (got && !got->empty()) return std::move(*got);
  }
  return {};
}

std::string CombinedCABundle::Build(const std::string& executable) {
  const std::string path = combinedCABundlePath(executable);
  std::lock_guard l(mu_);
  bool previousUsable = false;
  if (auto it = cache_.find(path); it != cache_.end()) {
    const bool fresh = clock_.Now() < it->second.refreshAfter;
    if (it->second.available) {
      if (isRegularFile(path)) {
        if (fresh) return path;
        previousUsable = true;
      }
    } else if (fresh) {
      return {};
    }
    cache_.erase(it);
  }
  const std::string certifi = readCertifi(executable);
  const std::string system = readSystem();
  std::string joined = certifi;
  appendPEM(joined, system);
  if (joined.empty()) {
    logLine("[python-ca] WARN: no usable CA certificates found in certifi or the system store");
    return recordFailure(path, previousUsable);
  }
  if (auto err = opts_.Write(path, joined)) {
    logLine(base::Sprintf("[python-ca] ERROR: write combined CA bundle %q failed: %v", path, err));
    return recordFailure(path, previousUsable);
  }
  cache_[path] = entry{.available = true, .refreshAfter = clock_.Now() + bundleFreshFor};
  logLine(base::Sprintf("[python-ca] INFO: generated combined CA bundle path=%q certifi_bytes=%d system_bytes=%d", path,
                        certifi.size(), system.size()));
  return path;
}

Environment CombinedCABundle::EnvWith(const Environment& env, const std::string& executable) {
  Environment out = env;
  std::set<std::string> names;
  for (const auto& e : env) names.insert(upperText(environmentKey(e)));
  const bool hasRequests = names.contains("REQUESTS_CA_BUNDLE"), hasSSL = names.contains("SSL_CERT_FILE");
  if (hasRequests && hasSSL) return out;
  const std::string path = Build(executable);
  if (path.empty()) return out;
  if (!hasRequests) out.push_back("REQUESTS_CA_BUNDLE=" + path);
  if (!hasSSL) out.push_back("SSL_CERT_FILE=" + path);
  return out;
}

CombinedCABundle& ProcessCABundle() {
  static CombinedCABundle bundle;
  return bundle;
}

}  // namespace adk::sandbox::shell
