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

const std::vector<CredentialStore>& CredentialStores() {
  static const std::vector<CredentialStore> stores = {
      {".ssh", true, {"known_hosts", "config"}},
      {".netrc"},
      {".aws", true},
      {".git-credentials"},
      {".docker", true},
      {".config/gh", true},
      {".npmrc"},
      {".pypirc"},
      {".kube", true},
      {".gnupg", true},
      {".local/share/keyrings", true},
      {".password-store", true},
      {".pki", true},
      {".mozilla", true},
      {".config/google-chrome", true},
      {".config/chromium", true},
      {".config/BraveSoftware", true},
      {".config/microsoft-edge", true},
      {".Xauthority"},
      {".config/gcloud", true},
      {".azure", true},
      {".pgpass"},
      {".my.cnf"},
      {".vault-token"},
      {".cargo/credentials"},
      {".cargo/credentials.toml"},
      {".config/containers/auth.json"},
      {".config/rclone", true},
      {".s3cfg"},
      {".terraformrc"},
      {".terraform.d/credentials.tfrc.json"},
  };
  return stores;
}

const CredentialStore* CredentialStoreNamed(std::string_view name) {
  for (const auto& s : CredentialStores())
    if (s.Name == name) return &s;
  return nullptr;
}

const std::vector<std::string>& DefaultCredentialStores() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& s : CredentialStores()) out.emplace_back(s.Name);
    return out;
  }();
  return names;
}

const std::vector<std::string>& CredentialStoreFolders() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> out;
    for (const auto& s : CredentialStores())
      if (s.Folder) out.emplace_back(s.Name);
    return out;
  }();
  return folders;
}

const std::vector<std::string>& ShownSSHFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    for (const auto& f : CredentialStoreNamed(".ssh")->Shown) out.push_back(base::fs::Join({".ssh", std::string(f)}));
    return out;
  }();
  return files;
}

namespace {

// startupEntry is one of the home's well-known start-up entries; Folder: held by a folder where
// missing.
struct startupEntry {
  std::string_view name;
  bool folder = false;
};

// startupEntries are the home's well-known entries: the shells', the programs', the package and
// build tools', then the home's entry of each credential store (the store itself, or the folder
// it lies in) that is none of those.
const std::vector<startupEntry>& startupEntries() {
  static const std::vector<startupEntry> entries = [] {
    std::vector<startupEntry> out = {
        // The shells' start-up files and the login's.
        {".profile"}, {".bashrc"}, {".bash_profile"}, {".bash_login"}, {".bash_logout"}, {".bash_aliases"},
        {".bashrc.d", true}, {".zshrc"}, {".zshenv"}, {".zprofile"}, {".zlogin"}, {".zlogout"}, {".zshrc.d", true},
        {".inputrc"}, {".pam_environment"}, {".xprofile"}, {".xsessionrc"}, {".xinitrc"}, {".xsession"},
        {".Xresources"},
        // Where programs, their configuration and what the desktop starts lie.
        {".config", true}, {".local", true}, {".cache", true}, {"bin", true}, {".gitconfig"}, {".gdbinit"},
        // The package and build tools', whose files name programs or servers to trust.
        {".yarnrc"}, {".npm", true}, {".nvm", true}, {".pip", true}, {".condarc"}, {".cargo", true},
        {".rustup", true}, {".m2", true}, {".gradle", true}, {".ipython", true}, {".jupyter", true},
        {".pyenv", true}, {".rbenv", true}, {".curlrc"}, {".wgetrc"}};
    for (const auto& s : CredentialStores()) {
      const size_t slash = s.Name.find('/');
      const std::string_view top = s.Name.substr(0, slash);
      if (std::any_of(out.begin(), out.end(), [top](const startupEntry& e) { return e.name == top; })) continue;
      out.push_back({top, s.Folder || slash != std::string_view::npos});
    }
    return out;
  }();
  return entries;
}

}  // namespace

const std::vector<std::string>& StartupFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    for (const auto& e : startupEntries()) out.emplace_back(e.name);
    return out;
  }();
  return files;
}

const std::vector<std::string>& StartupFolders() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> out;
    for (const auto& e : startupEntries())
      if (e.folder) out.emplace_back(e.name);
    return out;
  }();
  return folders;
}

const std::vector<std::string>& GitMetadata() {
  static const std::vector<std::string> parts = {"config", "config.worktree", "commondir", "hooks",
                                                 "info",   "remotes",         "branches"};
  return parts;
}

namespace {

// addGitFolders adds the git folder at path, and those of its submodules and worktrees (each of
// which git works with on its own: their metadata is held, what git writes there is not).
void addGitFolders(std::vector<FoundRepository>& out, const std::string& path, const domain::Host& host, int depth = 0) {
  out.push_back({.DotGit = path, .GitDir = path});
  if (depth > 8) return;
  for (const char* kind : {"modules", "worktrees"}) {
    const std::string folder = base::fs::Join({path, kind});
    for (const auto& e : host.ReadDir(folder).value_or(std::vector<domain::DirEntry>{}))
      if (e.Kind == domain::FileKind::Directory) addGitFolders(out, base::fs::Join({folder, e.Name}), host, depth + 1);
  }
}

}  // namespace

std::vector<FoundRepository> FindRepositories(const std::vector<std::string>& roots, size_t maxFolders,
                                              const domain::Host& host) {
  std::vector<FoundRepository> out;
  size_t looked = 0;
  for (const auto& r : roots) {
    std::vector<std::string> pending = {cleanOf(r)};
    while (!pending.empty() && looked < maxFolders) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      ++looked;
      auto entries = host.ReadDir(dir);
      if (!entries) continue;
      for (const auto& e : *entries) {
        const std::string path = base::fs::Join({dir, e.Name});
        if (e.Name == ".git") {
          if (e.Kind == domain::FileKind::Directory) {
            addGitFolders(out, path, host);
          } else if (e.Kind == domain::FileKind::Regular && host.Size(path).value_or(4096) < 4096) {
            // A worktree's or a submodule's pointer: "gitdir: <folder>", relative to its own.
            auto text = base::fs::ReadFile(path);
            std::string line(base::TrimSpace(text ? text->substr(0, text->find('\n')) : std::string()));
            if (!line.starts_with("gitdir:")) continue;
            std::string target(base::TrimSpace(line.substr(7)));
            if (target.empty()) continue;
            if (!target.starts_with('/')) target = base::fs::Join({dir, target});
            out.push_back({.DotGit = path, .GitDir = base::fs::Clean(target), .File = true});
          }
          continue;
        }
        if (e.Kind == domain::FileKind::Directory && !e.Name.starts_with('.') && e.Name != "node_modules")
          pending.push_back(path);
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const FoundRepository& a, const FoundRepository& b) { return a.DotGit < b.DotGit; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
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
  // stores (hidden where they are when a command starts).
  std::vector<std::string> hidden;
  for (const auto& f : ProtectedPathsOf(facts)) addUnique(hidden, f);
  out.ProtectedPaths = hidden;
  for (const auto& p : facts.HiddenData) addUnique(hidden, p);
  for (const auto& p : facts.PrivateFolders) addUnique(hidden, p);
  std::vector<std::string> desktop, stores, storeFolders, shownSSH;
  for (const auto& p : facts.DesktopFolders) addUnique(desktop, p);
  auto shown = [&config](const std::string& s) {
    return std::find(config.ShownCredentialStores.begin(), config.ShownCredentialStores.end(), s) !=
           config.ShownCredentialStores.end();
  };
  std::vector<std::string> storeNames = DefaultCredentialStores();
  storeNames.insert(storeNames.end(), config.HiddenCredentialStores.begin(), config.HiddenCredentialStores.end());
  for (const auto& s : storeNames) {
    const std::string name(base::TrimSpace(s));
    if (name.empty() || shown(name) || (home.empty() && !name.starts_with('/'))) continue;
    const std::string path = name.starts_with('/') ? name : base::fs::Join({home, name});
    addUnique(stores, path);
    const CredentialStore* known = CredentialStoreNamed(name);
    if (!known) continue;
    if (known->Folder) addUnique(storeFolders, path);
    for (const auto& f : known->Shown) addUnique(shownSSH, base::fs::Join({path, std::string(f)}));
  }

  // Read-only inside the writable roots: what the configuration names and the repositories'
  // metadata of every root where they exist; held even where missing, what programs outside read
  // or run that a writable root holds: the home's entries whose names begin with a dot (where the
  // home lies in one), the credential stores and the folders of the server's PATH.
  std::vector<std::string> readOnly, git, foundGit, held, heldFolders;
  for (const auto& r : config.ReadOnlyRoots) addUnique(readOnly, r);
  auto inWritableRoot = [&writable](const std::string& p) {
    return std::any_of(writable.begin(), writable.end(), [&p](const auto& w) { return Within(p, w); });
  };
  // Every root's .git where it is when a command starts; the repositories found in the roots are
  // the session's own entries (another session of the same configuration finds its own).
  for (const auto& root : writable) {
    addUnique(out.GitFolders, base::fs::Join({root, ".git"}));
    for (const auto& part : GitMetadata()) addUnique(git, base::fs::Join({root, ".git", part}));
  }
  for (const auto& r : config.Repositories) {
    if (r.File && inWritableRoot(r.DotGit)) addUnique(foundGit, r.DotGit);
    if (r.GitDir.empty() || !inWritableRoot(r.GitDir)) continue;
    addUnique(out.GitFolders, r.GitDir);
    for (const auto& part : GitMetadata()) addUnique(foundGit, base::fs::Join({r.GitDir, part}));
  }
  auto hold = [&](const std::string& path, bool folder) {
    if (path.empty() || !inWritableRoot(path)) return;
    addUnique(held, path);
    if (folder) addUnique(heldFolders, path);
  };
  const bool homeWritable = !home.empty() && inWritableRoot(home);
  if (homeWritable) {
    auto freed = [&config](std::string_view name) {
      return std::any_of(config.FreedHomeEntries.begin(), config.FreedHomeEntries.end(),
                         [name](const std::string& f) { return base::TrimSpace(f) == name; });
    };
    const auto& folders = StartupFolders();
    for (const auto& f : StartupFiles())
      if (!freed(f.substr(0, f.find('/'))))
        hold(base::fs::Join({home, f}), std::find(folders.begin(), folders.end(), f) != folders.end());
    for (const auto& e : facts.HomeEntries)
      if (!e.Name.empty() && e.Name.find('/') == std::string::npos && e.Name != "." && e.Name != ".." &&
          !freed(e.Name))
        hold(base::fs::Join({home, e.Name}), e.Folder);
  }
  for (const auto& s : stores)
    hold(s, std::find(storeFolders.begin(), storeFolders.end(), s) != storeFolders.end());
  for (const auto& p : facts.PathFolders) hold(cleanOf(p), true);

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
                        part{&held, domain::AccessRead, "read-only path", false},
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
  auto found = entries(foundGit, domain::AccessRead, "read-only path", true);
  if (!found) return std::unexpected(found.error());
  out.Own = std::move(*w);
  out.Own.insert(out.Own.end(), r->begin(), r->end());
  out.Own.insert(out.Own.end(), found->begin(), found->end());
  out.OwnWriteRoots = ownWrite;
  if (!config.PrivateTmp.empty()) out.PrivateTmp = cleanOf(config.PrivateTmp);

  out.Shared = domain::InternProfile({.Enforcement = std::string(domain::EnforcementManaged),
                                      .FileSystem = {.Kind = std::string(domain::KindRestricted),
                                                     .GlobScanMaxDepth = config.GlobScanMaxDepth,
                                                     .Entries = std::move(all),
                                                     .EmptyFile = cleanOf(config.EmptyFile),
                                                     .HeldFolders = std::move(heldFolders)},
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
  for (const auto* list : {&readOnly, &git, &foundGit, &held, &ownRead})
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

std::vector<std::string> ProtectedPathsOf(const ServerFacts& facts) {
  if (!facts.ProtectedPaths.empty() || !facts.Protected) return facts.ProtectedPaths;
  std::vector<std::string> out = facts.Protected->Files();
  out.insert(out.end(), facts.Protected->Folders().begin(), facts.Protected->Folders().end());
  return out;
}

ServerFacts GatherFacts(ServerFacts facts, const domain::Host& host) {
  if (facts.DesktopFolders.empty()) facts.DesktopFolders = DesktopSessionFolders(host, ::getuid());
  if (facts.Home.empty()) {
    if (auto h = host.Getenv("HOME"); h && h->starts_with('/') && base::fs::Clean(*h) != "/")
      facts.Home = base::fs::Clean(*h);
  }
  if (facts.HomeEntries.empty() && !facts.Home.empty()) {
    for (const auto& e : host.ReadDir(facts.Home).value_or(std::vector<domain::DirEntry>{})) {
      if (!e.Name.starts_with('.') || e.Name == "." || e.Name == "..") continue;
      const std::string path = base::fs::Join({facts.Home, e.Name});
      const bool folder = e.Kind == domain::FileKind::Directory ||
                          (e.Kind == domain::FileKind::Symlink &&
                           host.Stat(path).value_or(domain::FileKind::Other) == domain::FileKind::Directory);
      facts.HomeEntries.push_back({.Name = e.Name, .Folder = folder});
    }
    std::sort(facts.HomeEntries.begin(), facts.HomeEntries.end(),
              [](const HomeEntry& a, const HomeEntry& b) { return a.Name < b.Name; });
  }
  if (facts.PathFolders.empty()) {
    for (const auto& dir : base::Split(host.Getenv("PATH").value_or(""), ":")) {
      if (!dir.starts_with('/')) continue;
      addUnique(facts.PathFolders, dir);
      if (auto real = host.EvalSymlinks(base::fs::Clean(dir))) addUnique(facts.PathFolders, *real);
    }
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
