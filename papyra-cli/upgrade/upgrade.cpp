#include "papyra-cli/upgrade/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "papyra-cli/archive/archive.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace papyra_cli::upgrade {

constexpr std::string_view JSONRecordPackage(const void*) { return "upgrade"; }

namespace {

namespace encrypt = rer_over::pkg::encrypt;
namespace httpclient = rer_over::pkg::httpclient;

constexpr auto kFresh = std::chrono::hours(24);
constexpr auto kFinishWait = std::chrono::seconds(3);
constexpr auto kDownloadLimit = std::chrono::seconds(120);

struct versionRecord {
  std::string Latest, InstructionURL, CheckedAt;
  static constexpr std::string_view kRecordName = "versionCache";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("latest", s.Latest);
    v("instruction_url", s.InstructionURL, base::record::OmitEmpty);
    v("checked_at", s.CheckedAt);
  }
};

struct cacheRecord {
  std::optional<versionRecord> Version;
  std::string ProbeAt;
  static constexpr std::string_view kRecordName = "cliCache";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version, base::record::OmitEmpty);
    v("probe_at", s.ProbeAt, base::record::OmitEmpty);
  }
};

struct latestRecord {
  std::string Latest, ReleaseNote, Instruction;
  bool UpdateAvailable = false;
  static constexpr std::string_view kRecordName = "latestInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("latest", s.Latest);
    v("release_note", s.ReleaseNote);
    v("instruction", s.Instruction);
    v("update_available", s.UpdateAvailable);
  }
};

struct checkReply {
  int64_t Code = 0;
  std::string Msg;
  latestRecord Data;
  static constexpr std::string_view kRecordName = "checkUpdateResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("msg", s.Msg);
    v("data", s.Data);
  }
};

std::string nowText(const sys::System& sys) { return base::FormatRFC3339UTC(sys.Clock->Now()); }

// versionPart reads the decimal digits of a part in order as one number, skipping the rest.
int64_t versionPart(std::string_view part) {
  int64_t n = 0;
  for (char c : part) {
    if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
  }
  return n;
}

std::array<int64_t, 3> parseVersion(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  auto parts = base::SplitN(v, ".", 3);
  std::array<int64_t, 3> out{0, 0, 0};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) out[i] = versionPart(parts[i]);
  return out;
}

base::Result<latestRecord> fetchLatestInfo(client::Client& c, token::Tokens& tokens,
                                           const client::Options& o) {
  auto got = c.CallTool({.Endpoint = c.Endpoint(o),
                         .Tool = "check_skill_update",
                         .Args = base::Sprintf("{\"version\":\"%s\"}", sys::kVersion),
                         .Token = tokens.Resolve(o),
                         .Host = c.Host(o)});
  if (!got) return std::unexpected(base::Errorf("failed to call check_skill_update: %w", got.error()));
  auto reply = base::record::Decode<checkReply>(*got);
  if (!reply) return std::unexpected(base::Errorf("failed to parse response: %w", reply.error()));
  if (reply->Code != 0)
    return std::unexpected(base::Errorf("API error (code %d): %s", reply->Code, reply->Msg));
  return reply->Data;
}

void writeVersionCache(const sys::System& sys, const VersionCache& v) {
  CLICache c = ReadCache(sys).value_or(CLICache{});
  c.Version = v;
  WriteCache(sys, c);
}

bool canWriteCache(const sys::System& sys) {
  CLICache c = ReadCache(sys).value_or(CLICache{});
  c.ProbeAt = nowText(sys);
  WriteCache(sys, c);
  auto back = ReadCache(sys);
  return back && back->ProbeAt == c.ProbeAt;
}

// The background refresh works on its own copies of the run's parts: its own environment, client,
// token store and keychain probe, so that nothing it touches is touched by the call meanwhile.
struct refreshParts {
  sys::Environment env;
  sys::System sys;
  std::unique_ptr<client::Client> client;
  std::unique_ptr<token::Store> store;
  std::unique_ptr<token::Tokens> tokens;
};

// download fetches url into path over https only, with the identifying headers.
base::Error download(client::Client& c, const std::string& url, const std::string& path) {
  auto req = httpclient::NewRequest(c.Sys().Ctx, "GET", url);
  if (!req) return req.error();
  if (req->URL.scheme != "https")
    return base::Errorf("refusing to download over %s: %s", req->URL.scheme, url);
  c.SetCommonHeaders(req->Headers);
  auto resp = c.Send(std::move(*req), {.Limit = kDownloadLimit});
  if (!resp) return resp.error();
  if (resp->StatusCode != 200) return base::Errorf("HTTP %d: %s", resp->StatusCode, url);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::PathErr("open", path, errno);
  std::string buf(64 * 1024, '\0');
  base::Error err;
  for (;;) {
    auto n = resp->Body->Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      break;
    }
    err = base::WriteFull(fd, std::string_view(buf.data(), *n), path);
    if (err) break;
  }
  ::close(fd);
  return err;
}

base::Error verifyChecksum(client::Client& c, const std::string& archive, const std::string& name,
                           const std::string& listURL, const std::string& work) {
  const std::string listPath = base::fs::Join({work, "checksums.txt"});
  if (auto err = download(c, listURL, listPath)) return base::Errorf("download checksums.txt: %w", err);
  auto list = base::fs::ReadFile(listPath);
  if (!list) return base::Errorf("read checksums.txt: %w", list.error());
  std::string expected;
  for (const auto& line : base::Split(*list, "\n")) {
    auto f = base::Fields(line);
    if (f.size() == 2 && f[1] == name) {
      expected = base::ToLower(f[0]);
      break;
    }
  }
  if (expected.empty()) return base::Errorf("no checksum for %s in checksums.txt", name);
  auto bytes = base::fs::ReadFile(archive);
  if (!bytes) return bytes.error();
  const std::string got = encrypt::HexEncode(encrypt::SHA256(*bytes));
  if (got != expected) return base::Errorf("SHA256 mismatch: expected %s, got %s", expected, got);
  return {};
}

// copyInto copies from into a new file created beside to (a unique name) with mode, then renames
// it over to: the rename never crosses file systems.
base::Error stageOnto(const std::string& from, const std::string& to, mode_t mode) {
  auto bytes = base::fs::ReadFile(from);
  if (!bytes) return bytes.error();
  std::string tmpl = base::fs::Join({base::fs::Dir(to), "." + base::fs::Base(to) + ".new-XXXXXX"});
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::PathErr("create", tmpl, errno);
  base::Error err = base::WriteFull(fd, *bytes, tmpl);
  if (!err && ::fchmod(fd, mode) != 0) err = base::PathErr("chmod", tmpl, errno);
  if (!err && ::fsync(fd) != 0) err = base::PathErr("sync", tmpl, errno);
  ::close(fd);
  if (!err) err = base::fs::Rename(tmpl, to);
  if (err) (void)base::fs::Remove(tmpl);
  return err;
}

base::Result<std::string> ownPath(const sys::System& sys) {
  if (!sys.Executable) return std::unexpected(base::New("executable path unknown"));
  auto exe = sys.Executable();
  if (!exe) return exe;
  char resolved[PATH_MAX];
  if (!::realpath(exe->c_str(), resolved)) return std::unexpected(base::PathErr("realpath", *exe, errno));
  return std::string(resolved);
}

std::string backupDir(const sys::System& sys) {
  const std::string d = sys.DataDir();
  return d.empty() ? std::string() : base::fs::Join({d, "backup"});
}

base::Error backupCurrent(const sys::System& sys, const std::string& exe) {
  const std::string dir = backupDir(sys);
  if (dir.empty()) return base::New("HOME unavailable, cannot determine backup directory");
  if (auto err = base::fs::MkdirAll(dir, 0755)) return err;
  const std::string path = base::fs::Join({dir, base::fs::Base(exe)});
  // Executable: a rollback moves it back where a program must run.
  if (auto err = stageOnto(exe, path, 0755)) return err;
  sys.Print(base::Sprintf("Backup: %s\n", path));
  return {};
}

int doRollback(const sys::System& sys) {
  auto exe = ownPath(sys);
  if (!exe) {
    sys.Say(base::Sprintf("Cannot determine executable path: %v\n", exe.error()));
    return 1;
  }
  const std::string dir = backupDir(sys);
  if (dir.empty()) {
    sys.Say("Cannot determine backup directory (HOME unavailable).\n");
    return 1;
  }
  const std::string backup = base::fs::Join({dir, base::fs::Base(*exe)});
  auto info = base::fs::Stat(backup);
  if (!info) {
    sys.Say("No backup found. Nothing to rollback.\n");
    return 1;
  }
  if (auto err = stageOnto(backup, *exe, info->mode & 0777)) {
    sys.Say(base::Sprintf("Rollback failed: %v\n", err));
    return 1;
  }
  (void)base::fs::Remove(backup);  // consumed
  sys.Print("Rollback complete.\n");
  return 0;
}

base::Error findNamed(const std::string& dir, const std::string& name, std::string* found) {
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    const std::string p = base::fs::Join({dir, e.name});
    if (e.IsDir()) {
      if (auto err = findNamed(p, name, found)) return err;
      if (!found->empty()) return {};
    } else if (e.name == name) {
      *found = p;
      return {};
    }
  }
  return {};
}

base::Error writeEntry(const std::string& path, uint32_t mode, base::Reader& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return base::PathErr("open", path, errno);
  base::Error err;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = data.Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      break;
    }
    err = base::WriteFull(fd, std::string_view(buf.data(), *n), path);
    if (err) break;
  }
  // A file that was already there keeps its old mode through O_TRUNC: set the entry's.
  if (!err && ::fchmod(fd, mode & 0777) != 0) err = base::PathErr("chmod", path, errno);
  ::close(fd);
  return err;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const auto x = parseVersion(a), y = parseVersion(b);
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

std::string ExtractDownloadURL(std::string_view text) {
  const size_t at = text.find("http");
  if (at == std::string_view::npos) return "";
  const size_t end = text.find_first_of("\n \"'", at);
  return std::string(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

std::string ArchiveName(const sys::Settings& s, std::string_view version) {
  return base::Sprintf("%s-%s-%s-%s%s", s.CLIName, version, sys::OS(), sys::Arch(),
                       sys::OS() == "windows" ? ".zip" : ".tar.gz");
}

std::string CachePath(const sys::System& sys) {
  const std::string d = sys.DataDir();
  return d.empty() ? std::string() : base::fs::Join({d, "cache.json"});
}

std::optional<CLICache> ReadCache(const sys::System& sys) {
  const std::string path = CachePath(sys);
  if (path.empty()) return std::nullopt;
  auto text = base::fs::ReadFile(path);
  if (!text) return std::nullopt;
  auto rec = base::record::Decode<cacheRecord>(*text);
  if (!rec) return std::nullopt;
  CLICache out;
  out.ProbeAt = rec->ProbeAt;
  if (rec->Version)
    out.Version = VersionCache{rec->Version->Latest, rec->Version->InstructionURL, rec->Version->CheckedAt};
  return out;
}

void WriteCache(const sys::System& sys, const CLICache& c) {
  const std::string path = CachePath(sys);
  if (path.empty()) return;
  cacheRecord rec;
  rec.ProbeAt = c.ProbeAt;
  if (c.Version)
    rec.Version = versionRecord{c.Version->Latest, c.Version->InstructionURL, c.Version->CheckedAt};
  auto text = base::record::Marshal(rec);
  if (!text) return;
  if (base::fs::MkdirAll(base::fs::Dir(path), 0755)) return;
  (void)base::fs::WriteFileAtomic(path, *text, 0644);
}

std::optional<base::Duration> VersionCacheAge(const sys::System& sys, const CLICache& c) {
  if (!c.Version) return std::nullopt;
  auto at = base::ParseRFC3339(c.Version->CheckedAt);
  if (!at) return std::nullopt;
  return sys.Clock->Now() - *at;
}

bool VersionCacheValid(const sys::System& sys, const CLICache& c) {
  auto age = VersionCacheAge(sys, c);
  return age && *age < kFresh;
}

struct UpdateCheck::Running {
  explicit Running(const base::Context& parent) : group(parent) {}
  refreshParts parts;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  base::TaskGroup group;
};

std::unique_ptr<UpdateCheck> UpdateCheck::Start(client::Client& c, const client::Options& o) {
  const sys::System& sys = c.Sys();
  if (sys::On(sys.S->UpgradeDisabled)) return nullptr;
  std::unique_ptr<UpdateCheck> state(new UpdateCheck(c));
  if (CachePath(sys).empty()) return state;
  auto cache = ReadCache(sys);
  if ((cache && VersionCacheValid(sys, *cache)) || !canWriteCache(sys)) return state;
  auto run = std::make_unique<Running>(sys.Ctx);
  refreshParts& p = run->parts;
  p.env = *sys.Env;
  p.sys = sys;
  p.sys.Env = &p.env;
  p.sys.Ctx = run->group.Ctx();
  p.client = std::make_unique<client::Client>(p.sys);
  p.client->SetAppID(c.AppID());
  p.store = std::make_unique<token::Store>(p.sys);
  p.tokens = std::make_unique<token::Tokens>(*p.client, *p.store);
  Running* r = run.get();
  r->group.Go([r, o] {
    const sys::System& s = r->parts.sys;
    auto info = fetchLatestInfo(*r->parts.client, *r->parts.tokens, o);
    if (info) {
      writeVersionCache(s, {info->Latest, ExtractDownloadURL(info->Instruction), nowText(s)});
    } else {
      // A failed check is not repeated for a day.
      writeVersionCache(s, {std::string(sys::kVersion), "", nowText(s)});
    }
    r->done.set_value();
  });
  state->running_ = std::move(run);
  return state;
}

UpdateCheck::UpdateCheck(client::Client& c) : c_(c) {}

UpdateCheck::~UpdateCheck() {
  if (running_) running_->group.Close();
}

void UpdateCheck::Finish() {
  const sys::System& sys = c_.Sys();
  if (running_) {
    // A refresh still under way is cut short: it ends with the run.
    if (running_->finished.wait_for(kFinishWait) != std::future_status::ready) running_->group.Close();
    running_->group.Wait();
  }
  auto cache = ReadCache(sys);
  if (cache && cache->Version && CompareVersions(cache->Version->Latest, sys::kVersion) > 0) {
    const std::string& name = sys.S->CLIName;
    sys.Say(base::Sprintf("\n⚠ %s v%s available (current: v%s). Run '%s upgrade -y' to update.\n", name,
                          cache->Version->Latest, sys::kVersion, name));
    sys.Say("  Skill may also need updating — see SKILL.md version check.\n");
  }
}

base::Result<std::string> ExtractBinary(const std::string& archive, const std::string& workDir,
                                        const std::string& cliName) {
  const std::string dest = base::fs::Join({workDir, "extracted"});
  if (auto err = base::fs::MkdirAll(dest, 0755)) return std::unexpected(err);
  const std::string root = base::fs::Clean(dest) + "/";
  const auto format = archive.ends_with(".tar.gz") ? archive::Format::TarGz : archive::Format::Zip;
  auto err = archive::Walk(archive, format, [&](const archive::Entry& e, base::Reader& data) -> base::Error {
    const std::string target = base::fs::Clean(base::fs::Join({dest, e.Name}));
    if (!target.starts_with(root)) return {};  // climbs out of the destination
    switch (e.Type) {
      case archive::Kind::Directory:
        return base::fs::MkdirAll(target, 0755);
      case archive::Kind::Regular:
        if (auto mk = base::fs::MkdirAll(base::fs::Dir(target), 0755)) return mk;
        return writeEntry(target, e.Mode, data);
      case archive::Kind::Other:
        return {};  // links and devices are never made
    }
    return {};
  });
  if (err) return std::unexpected(err);
  std::string found;
  if (auto ferr = findNamed(dest, cliName, &found)) return std::unexpected(ferr);
  if (found.empty()) return std::unexpected(base::Errorf("binary %s not found in archive", cliName));
  return found;
}

int Run(client::Client& c, token::Tokens& tokens, const std::vector<std::string>& args,
        const client::Options& o) {
  const sys::System& sys = c.Sys();
  const std::string& name = sys.S->CLIName;
  if (sys::On(sys.S->UpgradeDisabled)) {
    sys.Say(base::Sprintf("%s: self-upgrade is disabled for this build.\n", name));
    sys.Say("Re-run scripts/setup.sh (or setup.ps1 / setup.cjs) in the Skill directory to update.\n");
    return 0;
  }
  bool check = false, force = false, rollback = false, yes = false;
  std::string target;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--check") {
      check = true;
    } else if (a == "--version") {
      if (i + 1 < args.size()) target = args[++i];
    } else if (a == "--force") {
      force = true;
    } else if (a == "--rollback") {
      rollback = true;
    } else if (a == "-y" || a == "--yes") {
      yes = true;
    } else if (a == "-h" || a == "--help") {
      sys.Say(
          base::Sprintf("Usage: %s upgrade [flags]\n\nSelf-upgrade %s to a newer version.\n\nFlags:\n"
                        "  --check            Check for updates without installing\n"
                        "  --version <ver>    Upgrade to a specific version\n"
                        "  --force            Force reinstall even if already on latest\n"
                        "  --rollback         Rollback to the previous backed-up version\n"
                        "  -y, --yes          Skip confirmation prompt\n"
                        "  -h, --help         Show this help\n",
                        name, name));
      return 0;
    }
  }
  if (rollback) return doRollback(sys);

  std::string changelog, downloadURL;
  if (target.empty()) {
    auto info = fetchLatestInfo(c, tokens, o);
    if (!info) {
      sys.Say(base::Sprintf("Error checking for updates: %v\n", info.error()));
      return 1;
    }
    target = info->Latest;
    changelog = info->ReleaseNote;
    downloadURL = ExtractDownloadURL(info->Instruction);
    writeVersionCache(sys, {target, downloadURL, nowText(sys)});
  }
  const bool newer = CompareVersions(target, sys::kVersion) > 0;
  if (!newer && !force) {
    sys.Print(base::Sprintf("Already on the latest version: %s\n", sys::kVersion));
    return 0;
  }
  if (check) {
    sys.Print(base::Sprintf("Current version: %s\n", sys::kVersion));
    sys.Print(base::Sprintf("Latest version:  %s\n", target));
    if (!changelog.empty()) sys.Print(base::Sprintf("Changelog: %s\n", changelog));
    if (newer) sys.Print(base::Sprintf("\nRun '%s upgrade' to update.\n", name));
    return 0;
  }
  sys.Print(base::Sprintf("Upgrade: %s -> %s (%s/%s)\n", sys::kVersion, target, sys::OS(), sys::Arch()));
  if (!changelog.empty()) sys.Print(base::Sprintf("Changelog: %s\n", changelog));
  if (!yes) {
    sys.Say("Continue? [y/N] ");
    const std::string answer = base::ToLower(base::TrimSpace(sys.In->ReadLine().value_or("")));
    if (answer != "y" && answer != "yes") {
      sys.Print("Upgrade cancelled.\n");
      return 0;
    }
  }
  sys.Print(base::Sprintf("Downloading %s %s (%s/%s)...\n", name, target, sys::OS(), sys::Arch()));
  const std::string archiveName = ArchiveName(*sys.S, target);
  std::string archiveURL, listURL;
  if (!downloadURL.empty()) {
    const std::string base = downloadURL.substr(0, downloadURL.rfind('/') + 1);
    archiveURL = base + "releases/" + archiveName;
    listURL = base + "releases/checksums.txt";
  } else {
    archiveURL = base::Sprintf("%s/v%s/releases/%s", sys.S->CDNBaseURL, target, archiveName);
    listURL = base::Sprintf("%s/v%s/releases/checksums.txt", sys.S->CDNBaseURL, target);
  }
  auto work = base::fs::MkdirTemp(sys.TempRoot(), name + "-upgrade-");
  if (!work) {
    sys.Say(base::Sprintf("Error: %v\n", work.error()));
    return 1;
  }
  struct removeWork {
    std::string dir;
    ~removeWork() { (void)base::fs::RemoveAll(dir); }
  } cleanup{*work};
  const std::string archivePath = base::fs::Join({*work, archiveName});
  if (auto err = download(c, archiveURL, archivePath)) {
    sys.Say(base::Sprintf("Download failed: %v\n", err));
    return 1;
  }
  if (auto err = verifyChecksum(c, archivePath, archiveName, listURL, *work)) {
    sys.Say(base::Sprintf("Checksum verification failed: %v\n", err));
    return 1;
  }
  sys.Print("Checksum verified.\n");
  auto binary = ExtractBinary(archivePath, *work, name);
  if (!binary) {
    sys.Say(base::Sprintf("Extraction failed: %v\n", binary.error()));
    return 1;
  }
  auto exe = ownPath(sys);
  if (!exe) {
    sys.Say(base::Sprintf("Cannot determine executable path: %v\n", exe.error()));
    return 1;
  }
  if (auto err = backupCurrent(sys, *exe)) sys.Say(base::Sprintf("⚠ Backup skipped: %v\n", err));
  auto info = base::fs::Stat(*binary);
  if (auto err = info ? stageOnto(*binary, *exe, info->mode & 0777) : info.error()) {
    sys.Say(base::Sprintf("Replace failed: %v\n", err));
    return 1;
  }
  sys.Print(base::Sprintf("Upgrade complete: %s -> %s\n", sys::kVersion, target));
  sys.Print("\nSkill may also need updating — see SKILL.md version check.\n");
  return 0;
}

}  // namespace papyra_cli::upgrade
