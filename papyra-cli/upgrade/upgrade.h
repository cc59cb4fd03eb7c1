// Self-upgrade and the update notice: the newest release is learned from the service's
// check_skill_update tool and remembered for a day in ~/.papyra-cli/cache.json; `upgrade`
// downloads the platform's archive over https, verifies its SHA-256 against the release's
// checksum list, unpacks the executable (no links, no special mode bits, nothing outside the
// work folder), backs up the running one and moves the new one into its place from a file staged
// beside it; `upgrade --rollback` puts the backup back. A build with upgradeDisabled set only
// prints a notice and never checks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "papyra-cli/client/client.h"
#include "papyra-cli/token/tokens.h"

namespace papyra_cli::upgrade {

struct VersionCache {
  std::string Latest;
  std::string InstructionURL;
  std::string CheckedAt;
};

struct CLICache {
  std::optional<VersionCache> Version;
  std::string ProbeAt;
};

struct LatestInfo {
  std::string Version, Changelog, Instruction;
  bool UpdateAvail = false;
};

// CompareVersions: 1 when a is newer, -1 when b is, 0 when equal ("v" prefix dropped, three
// numeric parts, other characters skipped).
int CompareVersions(std::string_view a, std::string_view b);
// ExtractDownloadURL is the address that starts at the first "http" of an instruction text.
std::string ExtractDownloadURL(std::string_view text);
// ArchiveName is the release archive of the build's platform for a version.
std::string ArchiveName(const sys::Settings& s, std::string_view version);

// The cache file; CachePath is "" without a home.
std::string CachePath(const sys::System& sys);
std::optional<CLICache> ReadCache(const sys::System& sys);
void WriteCache(const sys::System& sys, const CLICache& c);
bool VersionCacheValid(const sys::System& sys, const CLICache& c);
// VersionCacheAge is how long ago the version record was made, when it parses.
std::optional<base::Duration> VersionCacheAge(const sys::System& sys, const CLICache& c);

// UpdateCheck is the background refresh of one run; Start returns none when the build switched
// upgrades off.
class UpdateCheck {
 public:
  static std::unique_ptr<UpdateCheck> Start(client::Client& c, const client::Options& o);
  ~UpdateCheck();
  // Finish waits for the refresh (at most 3 s) and prints the notice when a newer release is known.
  void Finish();

  struct Running;

 private:
  explicit UpdateCheck(client::Client& c);
  client::Client& c_;
  std::unique_ptr<Running> running_;
};

// Run is the `upgrade` command; it returns the exit status.
int Run(client::Client& c, token::Tokens& tokens, const std::vector<std::string>& args,
        const client::Options& o);

// Extract unpacks an archive (".tar.gz" by name, else zip) into dest and returns the first
// regular file named after the program, in lexical order of the unpacked tree.
base::Result<std::string> ExtractBinary(const std::string& archive, const std::string& workDir,
                                        const std::string& cliName);

}  // namespace papyra_cli::upgrade
