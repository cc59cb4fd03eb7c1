// Connector skills: the packed skill a CLI connector comes with, installed from the backend's
// manifest into a root folder (the "connector_skills" folder of a target skills folder). The
// archive is downloaded, its size and SHA-256 digest checked, unpacked safely into a staging
// folder, its SKILL.md checked, and the new folder and its install record swapped into place:
// either the whole new version becomes active, or the previous one stays. A skill that is current
// is left alone without a download.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace adk::sandbox::exec {

// ConnectorSkillManifest is what the backend publishes for a connector's skill: the skill
// folder's name (one path component), the archive's URL, its SHA-256 digest (hex, any case) and
// its exact length.
struct ConnectorSkillManifest {
  std::string Name;
  std::string Directory;
  std::string DownloadURL;
  std::string SHA256;
  int64_t SizeBytes = 0;

  static constexpr std::string_view kRecordName = "ConnectorSkillManifest";
  static constexpr std::string_view kRecordPackage = "exec";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("directory", s.Directory);
    v("download_url", s.DownloadURL);
    v("sha256", s.SHA256);
    v("size_bytes", s.SizeBytes);
  }
};

// The largest archive accepted, and the most an archive may unpack to.
inline constexpr int64_t MaxConnectorSkillArchiveBytes = 209715200;
inline constexpr int64_t MaxConnectorSkillExtractBytes = 104857600;

struct ConnectorSkillManagerOptions {
  // RootDir is a default root; InstallAt takes its root with each call.
  std::string RootDir;
  // HTTPClient downloads; null: a shared client with a 30-second time-out.
  rer_over::pkg::httpclient::HTTPClientPtr HTTPClient;
  // MaxBytes from 1 to MaxConnectorSkillArchiveBytes is used as it is; anything else means that.
  int64_t MaxBytes = 0;
  // Rename moves folders and files in the swap (tests make it fail); null: a plain rename.
  std::function<base::Error(const std::string& from, const std::string& to)> Rename;
};

class ConnectorSkillManager {
 public:
  explicit ConnectorSkillManager(ConnectorSkillManagerOptions opts);

  // InstallAt makes <root>/<directory> the manifest's skill, with its install record
  // <root>/.<directory>.manifest.json. Installs of one destination run one after the other; ctx
  // bounds the download.
  base::Error InstallAt(const base::Context& ctx, const std::string& root, const ConnectorSkillManifest& m);

  const std::string& RootDir() const { return opts_.RootDir; }

 private:
  std::shared_ptr<std::mutex> lockFor(const std::string& dest);
  base::Error install(const base::Context& ctx, const std::string& root, const std::string& dir,
                      const std::string& digest, const ConnectorSkillManifest& m);
  base::Result<std::string> download(const base::Context& ctx, const std::string& url, int64_t size);

  const ConnectorSkillManagerOptions opts_;
  const int64_t maxBytes_;
  std::mutex lockMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

namespace internal {
// extractConnectorSkillWithLimit unpacks the entries of the archive under dir (or its top-level
// SKILL.md, when it has no folder dir) into staging; a path that could leave staging, a link, or
// more than limit unpacked bytes (declared or read) refuses the archive.
base::Error extractConnectorSkillWithLimit(std::string_view archive, const std::string& staging,
                                           const std::string& dir, int64_t limit);
}  // namespace internal

}  // namespace adk::sandbox::exec
