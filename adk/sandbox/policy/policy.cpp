#include "adk/sandbox/policy/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "adk/sandbox/domain/access.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "adk/sandbox/landlock/landlock.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"

namespace adk::sandbox::policy {

namespace {

using domain::FileSystemEntry;

std::string cleanOf(std::string_view path) {
  const std::string trimmed(base::TrimSpace(path));
  return trimmed.empty() ? std::string() : base::fs::Clean(trimmed);
}

void addUnique(std::vector<std::string>& out, std::string_view path) {
  std::string clean = cleanOf(path);
  if (!clean.empty() && std::find(out.begin(), out.end(), clean) == out.end())
    out.push_back(std::move(clean));
}

// entries grants access to each path; skipMissing marks the entries that hold only what exists.
base::Result<std::vector<FileSystemEntry>> entries(const std::vector<std::string>& paths,
                                                   std::string_view access, std::string_view label,
                                                   bool skipMissing = false) {
  auto made = domain::PathEntries(paths, access, label);
  if (!made) return made;
  for (auto& e : *made) e.SkipMissing = skipMissing;
  return made;
}

// tmpMounts is the sandbox's view of the host's /tmp with a /tmp of the session's own: that folder
// at /tmp, then each writable root, read-only root and program folder (one no root shows already)
// below the host's /tmp where it lies (a writable one writable, whatever else lists it), parents
// before what lies in them, so that the last mount holding a path is its deepest.
std::vector<domain::Mount> tmpMounts(const std::string& privateTmp, const std::vector<std::string>& writable,
                                     const std::vector<std::string>& readOnly, const std::vector<std::string>& ownRead,
                                     const std::vector<std::string>& programs) {
  constexpr std::string_view tmp = "/tmp";
  std::vector<domain::Mount> out = {{.Path = std::string(tmp), .Source = privateTmp}};
  auto add = [&out, tmp](const std::string& path, bool readOnly) {
    const std::string clean = cleanOf(path);
    if (clean.empty() || clean == tmp || !Within(clean, tmp)) return;
    if (std::any_of(out.begin(), out.end(), [&clean](const domain::Mount& m) { return m.Path == clean; })) return;
    out.push_back({.Path = clean, .Source = clean, .ReadOnly = readOnly});
  };
  for (const auto& w : writable) add(w, false);
  for (const auto* list : {&readOnly, &ownRead})
    for (const auto& r : *list) add(r, true);
  // A program folder that a root shows already is seen as that root shows it.
  for (const auto& p : programs)
    if (std::none_of(out.begin() + 1, out.end(), [&p](const domain::Mount& m) { return Within(p, m.Path); }))
      add(p, true);
  auto depth = [](const domain::Mount& m) { return std::count(m.Path.begin(), m.Path.end(), '/'); };
  std::stable_sort(out.begin(), out.end(),
                   [&depth](const domain::Mount& a, const domain::Mount& b) { return depth(a) < depth(b); });
  return out;
}

}  // namespace

const std::vector<std::string>& DefaultCredentialStores() {
  static const std::vector<std::string> stores = {
      ".ssh",
      ".netrc",
      ".aws",
      ".git-credentials",
      ".docker/config.json",
      ".config/gh",
      ".npmrc",
      ".pypirc",
      ".kube",
      ".gnupg",
      ".local/share/keyrings",
      ".password-store",
      ".pki",
      ".mozilla",
      ".config/google-chrome",
      ".config/chromium",
      ".config/BraveSoftware",
      ".config/microsoft-edge",
  };
  return stores;
}

const std::vector<std::string>& ShownSSHFiles() {
  static const std::vector<std::string> files = {".ssh/known_hosts", ".ssh/config"};
  return files;
}

const std::vector<std::string>& StartupFiles() {
  static const std::vector<std::string> files = {
      ".profile",         ".bashrc",
      ".bash_profile",    ".bash_login",
      ".bash_logout",     ".bash_aliases",
      ".bashrc.d",        ".zshrc",
      ".zshenv",          ".zprofile",
      ".zlogin",          ".zlogout",
      ".zshrc.d",         ".config/autostart",
      ".config/systemd",  ".config/git",
      ".gitconfig",       ".ssh",
      ".local/bin",       "bin",
      ".local/lib",       ".config/environment.d",
      ".pam_environment", ".xprofile",
      ".xsessionrc",
  };
  return files;
}

const std::vector<std::string>& StartupFolders() {
  static const std::vector<std::string> folders = {
      ".bashrc.d",       ".zshrc.d",  ".config/autostart", ".config/systemd", ".config/git",
      ".ssh",            ".local/bin", "bin",              ".local/lib",      ".config/environment.d",
  };
  return folders;
}

const std::vector<std::string>& GitMetadata() {
  static const std::vector<std::string> parts = {".git/config", ".git/hooks", ".git/info"};
  return parts;
}

bool Within(std::string_view path, std::string_view root) {
  const std::string p = cleanOf(path), r = cleanOf(root);
  if (p.empty() || r.empty()) return false;
  return p == r || r == "/" || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

domain::PermissionProfile Policy::Whole() const {
  return domain::SharedProfile(Shared, Own, OwnWriteRoots, Mounts).Get();
}

base::Result<Policy> Build(const SessionConfig& config, const ServerFacts& facts) {
  Policy out;
  out.Protected = facts.Protected;
  const std::string home = cleanOf(facts.Home);

  std::vector<std::string> writable;
  for (const auto& r : config.WritableRoots) addUnique(writable, r);
  for (const auto& r : facts.TemporaryRoots) addUnique(writable, r);

  // Hidden: what the server names, its private folders, the desktop session, then the credential
  // stores (those that exist when a command starts: hidden where they are, not held in advance).
  std::vector<std::string> hidden;
  for (const auto& f : facts.ProtectedPaths) addUnique(hidden, f);
  if (facts.Protected && facts.ProtectedPaths.empty()) {
    for (const auto& f : facts.Protected->Files()) addUnique(hidden, f);
    for (const auto& f : facts.Protected->Folders()) addUnique(hidden, f);
  }
  out.ProtectedPaths = hidden;
  for (const auto& p : facts.HiddenData) addUnique(hidden, p);
  for (const auto& p : facts.PrivateFolders) addUnique(hidden, p);
  std::vector<std::string> desktop, stores, shownSSH;
  for (const auto& p : facts.DesktopFolders) addUnique(desktop, p);
  if (!home.empty()) {
    for (const auto& s : DefaultCredentialStores()) {
      if (std::find(config.ShownCredentialStores.begin(), config.ShownCredentialStores.end(), s) !=
          config.ShownCredentialStores.end())
        continue;
      addUnique(stores, base::fs::Join({home, s}));
      if (s == ".ssh")
        for (const auto& f : ShownSSHFiles()) addUnique(shownSSH, base::fs::Join({home, f}));
    }
  }

  // Read-only inside the writable roots: what the configuration names, the repositories' metadata
  // of every root where it exists, and the home's start-up files where the home lies in one.
  std::vector<std::string> readOnly, git, startup, startupFolders;
  for (const auto& r : config.ReadOnlyRoots) addUnique(readOnly, r);
  for (const auto& root : writable)
    for (const auto& part : GitMetadata()) addUnique(git, base::fs::Join({root, part}));
  const bool homeWritable = !home.empty() && std::any_of(writable.begin(), writable.end(),
                                                         [&home](const auto& w) { return Within(home, w); });
  if (homeWritable) {
    for (const auto& f : StartupFiles()) addUnique(startup, base::fs::Join({home, f}));
    for (const auto& f : StartupFolders()) addUnique(startupFolders, base::fs::Join({home, f}));
  }

  std::vector<FileSystemEntry> all = {
      {.Path = domain::SpecialOf(domain::SpecialRoot), .Access = std::string(domain::AccessRead)},
      {.Path = domain::SpecialOf(domain::SpecialTmpdir), .Access = std::string(domain::AccessWrite)},
      {.Path = domain::SpecialOf(domain::SpecialSlashTmp), .Access = std::string(domain::AccessWrite)},
  };
  struct part {
    const std::vector<std::string>* paths;
    std::string_view access, label;
    bool skipMissing;
  };
  for (const part& p : {part{&writable, domain::AccessWrite, "writable root", false},
                        part{&readOnly, domain::AccessRead, "read-only path", true},
                        part{&git, domain::AccessRead, "read-only path", true},
                        part{&startup, domain::AccessRead, "read-only path", false},
                        part{&shownSSH, domain::AccessRead, "read-only path", true},
                        part{&hidden, domain::AccessDeny, "deny-read path", false},
                        part{&desktop, domain::AccessDeny, "deny-read path", true},
                        part{&stores, domain::AccessDeny, "deny-read path", true}}) {
    auto more = entries(*p.paths, p.access, p.label, p.skipMissing);
    if (!more) return std::unexpected(more.error());
    all.insert(all.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  }
  for (const auto& g : config.HiddenGlobs)
    all.push_back({.Path = domain::GlobOf(g), .Access = std::string(domain::AccessDeny)});

  std::vector<std::string> ownWrite, ownRead;
  addUnique(ownWrite, config.ConfinedDir);
  addUnique(ownWrite, config.PrivateTmp);
  addUnique(ownRead, config.OutputDir);
  auto w = entries(ownWrite, domain::AccessWrite, "writable root");
  if (!w) return std::unexpected(w.error());
  auto r = entries(ownRead, domain::AccessRead, "read-only path");
  if (!r) return std::unexpected(r.error());
  out.Own = std::move(*w);
  out.Own.insert(out.Own.end(), r->begin(), r->end());
  out.OwnWriteRoots = ownWrite;
  if (!config.PrivateTmp.empty()) out.PrivateTmp = cleanOf(config.PrivateTmp);

  out.Shared = domain::InternProfile({.Enforcement = std::string(domain::EnforcementManaged),
                                      .FileSystem = {.Kind = std::string(domain::KindRestricted),
                                                     .GlobScanMaxDepth = config.GlobScanMaxDepth,
                                                     .Entries = std::move(all),
                                                     .EmptyFile = cleanOf(config.EmptyFile),
                                                     .HeldFolders = std::move(startupFolders)},
                                      .Network = config.Network});

  out.Hidden = hidden;
  out.Hidden.insert(out.Hidden.end(), desktop.begin(), desktop.end());
  out.Hidden.insert(out.Hidden.end(), stores.begin(), stores.end());
  // The host's /tmp is nothing a road of the session writes where it has its own: its commands
  // write that folder there.
  for (const auto& w : writable)
    if (out.PrivateTmp.empty() || w != "/tmp") out.Writable.push_back(w);
  out.Writable.insert(out.Writable.end(), ownWrite.begin(), ownWrite.end());
  // A read-only part outside every writable one is out of a writable road's reach already.
  auto inWritable = [&out](const std::string& p) {
    return std::any_of(out.Writable.begin(), out.Writable.end(),
                       [&p](const auto& w) { return Within(p, w); });
  };
  for (const auto* list : {&readOnly, &git, &startup, &ownRead})
    for (const auto& p : *list)
      if (inWritable(p)) addUnique(out.ReadOnly, p);
  // What the configuration keeps read-only (the runtimes, the data folder: what the server and
  // unconfined programs run and load) is so wherever it lies, for the roads that write outside the
  // writable roots too (an approved write); one that is a writable root itself is writable, as the
  // sandbox's entry of the same path decides.
  for (const auto& p : readOnly)
    if (std::find(out.Writable.begin(), out.Writable.end(), p) == out.Writable.end())
      addUnique(out.ReadOnlyEverywhere, p);
  // So are the server's own programs that commands run, but where a writable root holds them (a
  // build in the workspace), which the sandbox writes itself.
  for (const auto& p : facts.ProgramFolders)
    if (!inWritable(p)) addUnique(out.ReadOnlyEverywhere, p);
  if (!out.PrivateTmp.empty()) out.Mounts = tmpMounts(out.PrivateTmp, out.Writable, readOnly, ownRead, facts.ProgramFolders);
  out.CredentialStores = stores;
  out.Shown = shownSSH;
  out.About = {.CredentialStoresHidden = !stores.empty(),
               .DesktopHidden = !desktop.empty() || !out.PrivateTmp.empty(),
               .PrivateTmp = !out.PrivateTmp.empty(),
               .StartupFilesReadOnly = homeWritable,
               .GitMetadataReadOnly = true,
               .PathSocketsConfined = facts.PathSocketsConfinable.value_or(false)};
  return out;
}

std::vector<std::string> DesktopSessionFolders(const domain::Host& host, unsigned uid) {
  std::vector<std::string> candidates;
  if (auto runtime = host.Getenv("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    const std::string clean = base::fs::Clean(*runtime);
    if (clean != "/") candidates.push_back(clean);
  }
  candidates.push_back("/run/user/" + std::to_string(uid));
  candidates.push_back("/tmp/.X11-unix");
  std::vector<std::string> out;
  for (auto& c : candidates) {
    auto kind = host.Lstat(c);
    if (!kind || *kind != domain::FileKind::Directory || std::find(out.begin(), out.end(), c) != out.end())
      continue;
    out.push_back(std::move(c));
  }
  return out;
}

base::Error SettleLoginFiles(const std::string& home) {
  // What bash reads at login when the file is missing, in bash's own order.
  struct loginFile {
    const char* name;
    std::string_view text;
  };
  // ~/.bash_login first: ~/.bash_profile reads it, and a held empty one would hide ~/.profile.
  static constexpr loginFile files[] = {
      {".bash_login",
       "# Read by bash's login shells where ~/.bash_profile is missing: it reads ~/.profile, as bash\n"
       "# does where this file is missing too.\n"
       "if [ -f \"$HOME/.profile\" ]; then . \"$HOME/.profile\"; fi\n"},
      {".bash_profile",
       "# Read by bash's login shells: it reads ~/.bash_login, else ~/.profile, as bash does where\n"
       "# this file is missing.\n"
       "if [ -f \"$HOME/.bash_login\" ]; then . \"$HOME/.bash_login\"; elif [ -f \"$HOME/.profile\" ]; then . \"$HOME/.profile\"; fi\n"},
  };
  if (home.empty() || home[0] != '/') return base::Errorf("settle login files: not an absolute home: %q", home);
  const int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::PathErr("open", home, errno);
  // A ~/.bash_profile of the user's is what bash reads: a held ~/.bash_login changes nothing then.
  struct stat st {};
  if (::fstatat(dir, ".bash_profile", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    ::close(dir);
    return {};
  }
  base::Error out;
  for (const auto& f : files) {
    const int fd = ::openat(dir, f.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno != EEXIST) out = base::Join(out, base::PathErr("create", base::fs::Join({home, f.name}), errno));
      continue;
    }
    base::Error err = base::WriteFull(fd, f.text, base::fs::Join({home, f.name}));
    if (::close(fd) != 0 && !err) err = base::PathErr("close", base::fs::Join({home, f.name}), errno);
    // A half-written file would be read at the next login: none is left.
    if (err) {
      (void)::unlinkat(dir, f.name, 0);
      out = base::Join(out, err);
    }
  }
  ::close(dir);
  return out;
}

ServerFacts GatherFacts(ServerFacts facts, const domain::Host& host) {
  if (facts.DesktopFolders.empty()) facts.DesktopFolders = DesktopSessionFolders(host, ::getuid());
  if (facts.Home.empty()) {
    if (auto h = host.Getenv("HOME"); h && h->starts_with('/') && base::fs::Clean(*h) != "/")
      facts.Home = base::fs::Clean(*h);
  }
  if (facts.TemporaryRoots.empty())
    facts.TemporaryRoots = domain::HostTemporaryWriteRoots(std::nullopt, host);
  if (facts.ProgramFolders.empty()) {
    if (auto exe = base::fs::Executable(); exe && exe->starts_with('/')) {
      const std::string dir = base::fs::Dir(base::fs::Clean(*exe));
      facts.ProgramFolders = {dir, base::fs::Join({base::fs::Dir(dir), "bin"})};
    }
  }
  if (!facts.PathSocketsConfinable) facts.PathSocketsConfinable = landlock::PathSocketsAvailable();
  return facts;
}

}  // namespace adk::sandbox::policy
