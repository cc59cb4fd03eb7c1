#include "adk/sandbox/policy/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "adk/sandbox/domain/access.h"
#include "adk/sandbox/domain/loaded_paths.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "adk/sandbox/landlock/landlock.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/intern_table.h"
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

// withinClean is Within of clean paths: at or below root by whole components.
bool withinClean(std::string_view p, std::string_view r) {
  if (p.empty() || r.empty()) return false;
  return p == r || r == "/" || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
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

// ownTemporaryFolder is the session's folder that stands for the host's temporary root (absolute,
// clean) where no other one holds it: its /tmp for the host's, beside it in the confined folder
// (temporary/ and the root's path) for another (/var/tmp, a TMPDIR outside /tmp).
std::string ownTemporaryFolder(const std::string& privateTmp, const std::string& root) {
  if (root == "/tmp") return privateTmp;
  return base::fs::Join({base::fs::Dir(privateTmp), "temporary", root.substr(1)});
}

// tmpMounts is the sandbox's view of the host's temporary roots with a /tmp of the session's own:
// that folder at /tmp, a folder of the session's own at each other temporary root that none of
// them holds (one a folder of them holds is seen inside it: a TMPDIR below /tmp lies in the
// session's /tmp), then each writable root, read-only root and program folder (one no root shows
// already) below those roots where it lies (a writable one writable, whatever else lists it),
// parents before what lies in them, so that the last mount holding a path is its deepest; a
// temporary root that is a link has no folder of its own (its real form has), and where it lies in
// one of the session's it shows what the view shows where it leads.
// Each mount is told as the session's own (its folders, its own roots) or as one of the
// configuration's, which every session of it has alike (tmpView).
struct tmpMount {
  domain::Mount Mount;
  bool Own = false;
};
std::vector<tmpMount> tmpMounts(const std::string& privateTmp, const std::vector<std::string>& temporary,
                                const std::vector<TemporaryLink>& links,
                                const std::vector<std::string>& writable,
                                const std::vector<std::string>& ownWritable,
                                const std::vector<std::string>& readOnly,
                                const std::vector<std::string>& ownRead,
                                const std::vector<std::string>& programs) {
  auto depthOf = [](std::string_view p) { return std::count(p.begin(), p.end(), '/'); };
  std::vector<tmpMount> out = {{.Mount = {.Path = "/tmp", .Source = privateTmp}, .Own = true}};
  std::vector<std::string> roots = temporary;
  std::stable_sort(roots.begin(), roots.end(), [&depthOf](const std::string& a, const std::string& b) {
    return depthOf(a) < depthOf(b);
  });
  auto isLink = [&links](const std::string& r) {
    return std::any_of(links.begin(), links.end(), [&r](const TemporaryLink& l) { return l.Path == r; });
  };
  // A root that is a link has no folder of its own: its real form has.
  for (const auto& r : roots)
    if (!isLink(r) && std::none_of(out.begin(), out.end(),
                                   [&r](const tmpMount& m) { return withinClean(r, m.Mount.Path); }))
      out.push_back({.Mount = {.Path = r, .Source = ownTemporaryFolder(privateTmp, r)}, .Own = true});
  const size_t folders = out.size();
  const std::vector<tmpMount> ownFolders = out;
  auto inFolder = [&ownFolders](const std::string& clean) {
    return std::any_of(ownFolders.begin(), ownFolders.end(), [&clean](const tmpMount& m) {
      return clean != m.Mount.Path && withinClean(clean, m.Mount.Path);
    });
  };
  // The lists' paths are clean already, but the program folders'.
  auto add = [&out, &inFolder](const std::string& clean, bool readOnly, bool own) {
    if (clean.empty() || !inFolder(clean)) return;
    if (std::any_of(out.begin(), out.end(), [&clean](const tmpMount& m) { return m.Mount.Path == clean; }))
      return;
    out.push_back({.Mount = {.Path = clean, .Source = clean, .ReadOnly = readOnly}, .Own = own});
  };
  for (const auto& w : writable) add(w, false, false);
  for (const auto& w : ownWritable) add(w, false, true);
  for (const auto& r : readOnly) add(r, true, false);
  for (const auto& r : ownRead) add(r, true, true);
  // A program folder that a root shows already is seen as that root shows it.
  for (const auto& p : programs) {
    const std::string clean = cleanOf(p);
    if (std::none_of(out.begin() + folders, out.end(), [&clean](const tmpMount& m) {
          return !clean.empty() && withinClean(clean, m.Mount.Path);
        }))
      add(clean, true, false);
  }
  auto sorted = [&out, &depthOf] {
    std::stable_sort(out.begin(), out.end(), [&depthOf](const tmpMount& a, const tmpMount& b) {
      return depthOf(a.Mount.Path) < depthOf(b.Mount.Path);
    });
  };
  sorted();
  // A link that lies in a folder of the session's (a TMPDIR of /tmp/link) is, there, what the view
  // shows where it leads: one folder by both names, as on the host. One that lies elsewhere is
  // the host's link, which leads there by itself.
  std::vector<domain::Mount> view;
  for (const auto& m : out) view.push_back(m.Mount);
  const size_t before = out.size();
  for (const auto& l : links)
    if (inFolder(l.Path) &&
        std::none_of(out.begin(), out.end(), [&l](const tmpMount& m) { return m.Mount.Path == l.Path; }))
      out.push_back({.Mount = {.Path = l.Path, .Source = domain::HostPathOf(view, l.Target)}, .Own = true});
  if (out.size() != before) sorted();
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
        {".rustup", true}, {".m2", true}, {".mavenrc"}, {".gradle", true}, {".ipython", true}, {".jupyter", true},
        {".pyenv", true}, {".rbenv", true}, {".curlrc"}, {".wgetrc"}, {".yarnrc.yml"}, {".bunfig.toml"},
        {".gemrc"}, {".gem", true}, {".bundle", true}, {".sbt", true}, {".lein", true}, {".ansible.cfg"},
        {".ansible", true}, {".hgrc"}, {".subversion", true},
        // The other shells' start-up files, and what start-up files commonly source when it is there.
        {".cshrc"}, {".tcshrc"}, {".login"}, {".logout"}, {".kshrc"}, {".mkshrc"}, {".fzf.bash"},
        {".fzf.zsh"}, {".sdkman", true}, {".ghcup", true}, {".opam", true}, {".asdf", true}, {".rvm", true},
        // What editors, pagers, terminals and interpreters read as they start, and the programs they
        // name to run: each can run a command of its own.
        {".vimrc"}, {".exrc"}, {".gvimrc"}, {".vim", true}, {".emacs"}, {".emacs.el"}, {".emacs.d", true},
        {".selected_editor"}, {".lesskey"}, {".less"}, {".mailcap"}, {".tmux.conf"}, {".screenrc"},
        {".Rprofile"}, {".psqlrc"}, {".sqliterc"}, {".pdbrc"}, {".irbrc"}, {".pryrc"}, {".ghci"},
        {".octaverc"}, {".julia", true}, {".vscode", true}, {".vscode-server", true},
        // Mail delivery and a desktop's login.
        {".forward"}, {".muttrc"}, {".xserverrc"}, {".gnomerc"}, {".xbindkeysrc"}, {".gtkrc-2.0"},
        {".gtkrc"}};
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
  return withinClean(cleanOf(path), cleanOf(root));
}

// SharedPart::made is what a shared part was made from, to be found again by equal inputs, and the
// lists a session's own part is made beside it from.
struct SharedPart::made {
  // The configuration as the shared part reads it: the session's own fields empty, PrivateTmp
  // only whether there is one.
  SessionConfig config;
  bool privateTmp = false;
  ServerFacts facts;
  // roots are the writable roots (the configuration's and the temporary ones), the host's /tmp
  // among them; temporary the host's temporary roots the session's own folders stand for where it
  // has a /tmp of its own (/tmp, and each other one no writable root of the configuration's
  // holds), links those of them that are links (ServerFacts::TemporaryLinks); readOnly, git and
  // held the read-only paths before those outside every writable root were left out.
  std::vector<std::string> roots, temporary, readOnly, git, held;
  std::vector<TemporaryLink> links;
  // outside are those of readOnly, git and held outside every writable root of the configuration
  // (a session's own writable folder may hold some).
  std::vector<std::string> outside;
  // mounts are the configuration's part of the sessions' views of /tmp, the last one made: the one
  // instance the sessions whose part is alike share (a session's own folders may take some).
  mutable std::mutex mountsMu;
  mutable std::shared_ptr<const std::vector<domain::Mount>> mounts;  // guarded by mountsMu
};

SharedPart::SharedPart() = default;
SharedPart::~SharedPart() = default;

namespace {

bool hasPrivateTmp(const SessionConfig& config) { return !cleanOf(config.PrivateTmp).empty(); }

// A field added to SessionConfig must be compared in sameShared: sessions that differ in it would
// otherwise share one part. The size tells on the usual build when one is added. (The facts are
// compared whole.)
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(SessionConfig) == 408,
              "a field was added to SessionConfig: compare it in sameShared, then update this size");
#endif

// sameShared: a session of config and facts has the shared part made from m.
bool sameShared(const SharedPart::made& m, const SessionConfig& config, const ServerFacts& facts) {
  const SessionConfig& c = m.config;
  return m.facts == facts && m.privateTmp == hasPrivateTmp(config) &&
         c.WritableRoots == config.WritableRoots && c.ReadOnlyRoots == config.ReadOnlyRoots &&
         c.HiddenGlobs == config.HiddenGlobs && c.GlobScanMaxDepth == config.GlobScanMaxDepth &&
         c.EmptyFile == config.EmptyFile && c.ShownCredentialStores == config.ShownCredentialStores &&
         c.HiddenCredentialStores == config.HiddenCredentialStores &&
         c.FreedHomeEntries == config.FreedHomeEntries && c.PlanFolders == config.PlanFolders &&
         c.Network == config.Network && c.RequiredWriteRoots == config.RequiredWriteRoots &&
         c.DeferredWriteRoots == config.DeferredWriteRoots;
}

// sharedParts holds the shared parts while some session does: a session whose inputs equal one's
// gets that one.
base::InternTable<SharedPart>& sharedParts() {
  static auto* t = new base::InternTable<SharedPart>;  // never destroyed: holders may outlive it
  return *t;
}

// heldShared is the held part made from equal inputs; none when none is held.
std::shared_ptr<const SharedPart> heldShared(const SessionConfig& config, const ServerFacts& facts) {
  return sharedParts().Find([&](const SharedPart& p) { return sameShared(*p.Made, config, facts); });
}

// keepShared keeps made for the sessions that come with equal inputs, unless an equal one was kept
// meanwhile, which is then the one.
std::shared_ptr<const SharedPart> keepShared(std::shared_ptr<const SharedPart> made) {
  return sharedParts().Keep(std::move(made), [](const SharedPart& held, const SharedPart& m) {
    return sameShared(*held.Made, m.Made->config, m.Made->facts);
  });
}

// withinAnyClean: the clean path lies at or below one of the lists' roots (clean, as every list
// Build makes is).
bool withinAnyClean(std::string_view path, std::initializer_list<const std::vector<std::string>*> lists) {
  for (const auto* list : lists)
    if (std::any_of(list->begin(), list->end(), [path](const auto& r) { return withinClean(path, r); }))
      return true;
  return false;
}

// withinAny is withinAnyClean of a path as given.
bool withinAny(std::string_view path, std::initializer_list<const std::vector<std::string>*> lists) {
  const std::string clean = cleanOf(path);
  return !clean.empty() && withinAnyClean(clean, lists);
}

bool listed(const std::vector<std::string>& list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// makeShared makes the shared part of a session of config and facts.
base::Result<std::shared_ptr<const SharedPart>> makeShared(const SessionConfig& config,
                                                           const ServerFacts& facts) {
  auto m = std::make_unique<SharedPart::made>();
  m->config = config;
  m->config.ConfinedDir.clear();
  m->config.OutputDir.clear();
  m->config.PrivateTmp.clear();
  m->config.Repositories.clear();
  m->privateTmp = hasPrivateTmp(config);
  m->facts = facts;
  auto out = std::make_shared<SharedPart>();
  out->Protected = facts.Protected;
  const std::string home = cleanOf(facts.Home);

  std::vector<std::string>& writable = m->roots;
  for (const auto& r : config.WritableRoots) addUnique(writable, r);
  for (const auto& r : facts.TemporaryRoots) addUnique(writable, r);
  // The host's temporary roots are shared with the programs outside (their files, their sockets: an
  // agent's in TMPDIR): a session with a /tmp of its own has a folder of its own at each. One that
  // a writable root of the configuration's holds (a TMPDIR in the workspace) is seen as that root,
  // where it lies; one that is the configuration's own root is not among the facts' roots.
  if (m->privateTmp) {
    std::vector<std::string> temporary = {"/tmp"}, configured;
    for (const auto& r : facts.TemporaryRoots) addUnique(temporary, r);
    for (const auto& r : config.WritableRoots)
      if (const std::string clean = cleanOf(r); !listed(temporary, clean)) addUnique(configured, clean);
    for (const auto& r : temporary)
      if (r == "/tmp" || !withinAnyClean(r, {&configured})) m->temporary.push_back(r);
    for (const auto& l : facts.TemporaryLinks)
      if (const std::string clean = cleanOf(l.Path); listed(m->temporary, clean))
        m->links.push_back({.Path = clean, .Target = cleanOf(l.Target)});
  }

  // Hidden: what the server names, its private folders, the desktop session, then the credential
  // stores (hidden where they are when a command starts).
  std::vector<std::string> hidden;
  for (const auto& f : ProtectedPathsOf(facts)) addUnique(hidden, f);
  out->ProtectedPaths = hidden;
  for (const auto& p : facts.HiddenData) addUnique(hidden, p);
  for (const auto& p : facts.PrivateFolders) addUnique(hidden, p);
  std::vector<std::string> desktop, stores, storeFolders, shownSSH;
  for (const auto& p : facts.DesktopFolders) addUnique(desktop, p);
  auto shown = [&config](const std::string& s) { return listed(config.ShownCredentialStores, s); };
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
  std::vector<std::string>&readOnly = m->readOnly, &git = m->git, &held = m->held;
  std::vector<std::string> heldFolders;
  for (const auto& r : config.ReadOnlyRoots) addUnique(readOnly, r);
  auto inWritableRoot = [&writable](const std::string& p) { return withinAnyClean(p, {&writable}); };
  // Every root's .git where it is when a command starts; the repositories found in the roots are
  // the session's own entries (another session of the same configuration finds its own).
  for (const auto& root : writable) {
    addUnique(out->GitFolders, base::fs::Join({root, ".git"}));
    for (const auto& part : GitMetadata()) addUnique(git, base::fs::Join({root, ".git", part}));
  }
  auto hold = [&](const std::string& path, bool folder) {
    if (path.empty() || !inWritableRoot(path)) return;
    addUnique(held, path);
    if (folder) addUnique(heldFolders, path);
  };
  const bool homeWritable = !home.empty() && inWritableRoot(home);
  auto freed = [&config](std::string_view name) {
    return std::any_of(config.FreedHomeEntries.begin(), config.FreedHomeEntries.end(),
                       [name](const std::string& f) { return base::TrimSpace(f) == name; });
  };
  if (homeWritable) {
    const auto& folders = StartupFolders();
    for (const auto& f : StartupFiles())
      if (!freed(f.substr(0, f.find('/')))) hold(base::fs::Join({home, f}), listed(folders, f));
    for (const auto& e : facts.HomeEntries)
      if (!e.Name.empty() && e.Name.find('/') == std::string::npos && e.Name != "." && e.Name != ".." &&
          !freed(e.Name))
        hold(base::fs::Join({home, e.Name}), e.Folder);
  }
  // An entry that is a link leads what reads it (a login) to its target: held where a writable
  // root holds that, whether the home lies in one or not.
  for (const auto& e : facts.HomeEntries)
    if (!e.Target.empty() && !freed(e.Name)) hold(e.Target, e.Folder);
  for (const auto& s : stores) hold(s, listed(storeFolders, s));
  for (const auto& p : facts.PathFolders) hold(cleanOf(p), true);
  for (const auto& p : facts.PathFiles) hold(cleanOf(p), false);

  // The plan folders that a read-only part of a writable root holds are writable there, each a
  // folder bound of its own inside the part (whose other entries stay read-only, its hidden parts
  // hidden), but where the part is anything other than a read-only root of the configuration's
  // or an entry of the home's: what is hidden, what git, an approved command's PATH or a login
  // reads stays as it is held.
  std::vector<std::string>& opened = out->PlanFolders;
  auto opens = [&](const std::string& p) {
    // The deepest writable root that holds it: what lies above that one holds nothing of it.
    const std::string* root = nullptr;
    for (const auto& w : writable)
      if (withinClean(p, w) && (!root || w.size() > root->size())) root = &w;
    if (!root || *root == p || withinAnyClean(p, {&hidden, &desktop, &stores})) return false;
    auto holds = [&](const std::string& r) {
      return withinClean(p, r) && r != *root && withinClean(r, *root);
    };
    bool inPart = false;
    for (const auto* list : {&readOnly, &held})
      for (const auto& r : *list)
        if (holds(r)) {
          if (r == p) return false;
          inPart = true;
        }
    if (!inPart || std::any_of(git.begin(), git.end(), holds)) return false;
    for (const auto& f : facts.PathFolders)
      if (holds(cleanOf(f))) return false;
    // What a home's link leads to stays held, but where it is a read-only root of the
    // configuration's itself (the data folder the user keeps elsewhere): that part is as above.
    for (const auto& e : facts.HomeEntries)
      if (const std::string t = cleanOf(e.Target);
          !t.empty() && !freed(e.Name) && holds(t) && !listed(config.ReadOnlyRoots, t))
        return false;
    return true;
  };
  for (const auto& f : config.PlanFolders)
    if (const std::string p = cleanOf(f); !p.empty() && p.starts_with('/') && opens(p)) addUnique(opened, p);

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
                        part{&opened, domain::AccessWrite, "writable root", false},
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
  out->Profile = domain::InternProfile({.Enforcement = std::string(domain::EnforcementManaged),
                                        .FileSystem = {.Kind = std::string(domain::KindRestricted),
                                                       .GlobScanMaxDepth = config.GlobScanMaxDepth,
                                                       .Entries = std::move(all),
                                                       .EmptyFile = cleanOf(config.EmptyFile),
                                                       .HeldFolders = std::move(heldFolders)},
                                        .Network = config.Network,
                                        .RequiredWriteRoots = config.RequiredWriteRoots,
                                        .DeferredWriteRoots = config.DeferredWriteRoots});

  out->Hidden = hidden;
  out->Hidden.insert(out->Hidden.end(), desktop.begin(), desktop.end());
  out->Hidden.insert(out->Hidden.end(), stores.begin(), stores.end());
  // The host's temporary roots are nothing a road of the session writes where it has its own
  // folders there: its commands write those.
  for (const auto& w : writable)
    if (!listed(m->temporary, w)) out->Writable.push_back(w);
  for (const auto& p : opened) addUnique(out->Writable, p);
  // A read-only part outside every writable one is out of a writable road's reach already (a
  // session's own writable folders hold more of them: its own part lists those).
  for (const auto* list : {&readOnly, &git, &held})
    for (const auto& p : *list)
      if (withinAnyClean(p, {&out->Writable}))
        addUnique(out->ReadOnly, p);
      else
        addUnique(m->outside, p);
  // What the configuration keeps read-only (the runtimes, the data folder: what the server and
  // unconfined programs run and load) is so wherever it lies, for the roads that write outside the
  // writable roots too (an approved write); one that is a writable root itself is writable, as the
  // sandbox's entry of the same path decides.
  for (const auto& p : readOnly)
    if (!listed(out->Writable, p)) addUnique(out->ReadOnlyEverywhere, p);
  // So are the server's own programs that commands run, but where a writable root holds them (a
  // build in the workspace), which the sandbox writes itself.
  for (const auto& p : facts.ProgramFolders)
    if (!withinAny(p, {&out->Writable})) addUnique(out->ReadOnlyEverywhere, p);
  out->CredentialStores = stores;
  out->Shown = shownSSH;
  out->About = {.CredentialStoresHidden = !stores.empty(),
                .DesktopHidden = !desktop.empty() || m->privateTmp,
                .PrivateTmp = m->privateTmp,
                .StartupFilesReadOnly = homeWritable,
                .GitMetadataReadOnly = true,
                .PathSocketsConfined = facts.PathSocketsConfinable.value_or(false)};
  out->Made = std::move(m);
  return std::shared_ptr<const SharedPart>(std::move(out));
}

}  // namespace

size_t SharedParts() { return sharedParts().Held(); }

std::string_view Policy::PrivateTmp() const {
  // The first mount of a view of /tmp is the session's folder there.
  const domain::Mount* first = Profile.FirstMount();
  return first ? std::string_view(first->Source) : std::string_view();
}

namespace {
const std::vector<std::string>& noPaths() {
  static const std::vector<std::string> none;
  return none;
}
std::vector<std::string> joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
}  // namespace

std::vector<std::string> Policy::TemporaryFolders() const {
  std::vector<std::string> out;
  if (!Shared || !Shared->Made) return out;
  const std::vector<domain::Mount> mounts = Mounts();
  for (const auto& r : Shared->Made->temporary) {
    const domain::Mount* m = domain::MountHolding(mounts, r);
    if (m && m->Source != m->Path) addUnique(out, domain::HostPathOf(mounts, r));
  }
  return out;
}

const std::shared_ptr<const protectedfiles::Policy>& Policy::Protected() const {
  static const std::shared_ptr<const protectedfiles::Policy> none;
  return Shared ? Shared->Protected : none;
}
const std::vector<std::string>& Policy::Hidden() const { return Shared ? Shared->Hidden : noPaths(); }
std::vector<std::string> Policy::ReadOnly() const {
  return joined(Shared ? Shared->ReadOnly : noPaths(), OwnReadOnly);
}
const std::vector<std::string>& Policy::ReadOnlyEverywhere() const {
  if (OwnReadOnlyEverywhere) return *OwnReadOnlyEverywhere;
  return Shared ? Shared->ReadOnlyEverywhere : noPaths();
}
const std::vector<std::string>& Policy::Shown() const { return Shared ? Shared->Shown : noPaths(); }
std::vector<std::string> Policy::Writable() const {
  return joined(Shared ? Shared->Writable : noPaths(), OwnWriteRoots());
}
const std::vector<std::string>& Policy::CredentialStores() const {
  return Shared ? Shared->CredentialStores : noPaths();
}
std::vector<std::string> Policy::GitFolders() const {
  return joined(Shared ? Shared->GitFolders : noPaths(), OwnGitFolders);
}
const std::vector<std::string>& Policy::ProtectedPaths() const {
  return Shared ? Shared->ProtectedPaths : noPaths();
}
const std::vector<std::string>& Policy::PlanFolders() const {
  return Shared ? Shared->PlanFolders : noPaths();
}

base::Result<Policy> Build(const SessionConfig& config, const ServerFacts& facts) {
  std::shared_ptr<const SharedPart> shared = heldShared(config, facts);
  if (!shared) {
    auto made = makeShared(config, facts);
    if (!made) return std::unexpected(made.error());
    shared = keepShared(std::move(*made));
  }
  const SharedPart::made& m = *shared->Made;
  Policy out;
  out.Shared = shared;
  out.About = shared->About;

  // The session's own: its folders, and the repositories found in its roots.
  std::vector<std::string> ownWrite, ownRead, foundGit;
  addUnique(ownWrite, config.ConfinedDir);
  addUnique(ownWrite, config.PrivateTmp);
  addUnique(ownRead, config.OutputDir);
  auto inWritableRoot = [&m](const std::string& p) { return withinAny(p, {&m.roots}); };
  for (const auto& r : config.Repositories) {
    if (r.File && inWritableRoot(r.DotGit)) addUnique(foundGit, r.DotGit);
    if (r.GitDir.empty() || !inWritableRoot(r.GitDir)) continue;
    if (!listed(shared->GitFolders, cleanOf(r.GitDir))) addUnique(out.OwnGitFolders, r.GitDir);
    for (const auto& part : GitMetadata()) addUnique(foundGit, base::fs::Join({r.GitDir, part}));
  }
  auto w = entries(ownWrite, domain::AccessWrite, "writable root");
  if (!w) return std::unexpected(w.error());
  auto r = entries(ownRead, domain::AccessRead, "read-only path");
  if (!r) return std::unexpected(r.error());
  auto found = entries(foundGit, domain::AccessRead, "read-only path", true);
  if (!found) return std::unexpected(found.error());
  std::vector<FileSystemEntry> own = std::move(*w);
  own.reserve(own.size() + r->size() + found->size());
  std::move(r->begin(), r->end(), std::back_inserter(own));
  std::move(found->begin(), found->end(), std::back_inserter(own));

  // What of the read-only parts lies in a writable root of the session's own, beside what lies in
  // the configuration's.
  auto inShared = [&shared](const std::string& p) { return withinAny(p, {&shared->Writable}); };
  for (const auto& p : m.outside)
    if (withinAnyClean(p, {&ownWrite})) addUnique(out.OwnReadOnly, p);
  for (const auto* list : {&foundGit, &ownRead})
    for (const auto& p : *list)
      if (withinAnyClean(p, {&shared->Writable, &ownWrite}) && !listed(shared->ReadOnly, p))
        addUnique(out.OwnReadOnly, p);
  // A read-only root or program folder that a writable folder of the session's own holds is not
  // read-only for the session's roads: its list is its own then.
  auto freedByOwn = [&] {
    return std::any_of(
               m.readOnly.begin(), m.readOnly.end(),
               [&](const std::string& p) { return listed(ownWrite, p) && !listed(shared->Writable, p); }) ||
           std::any_of(facts.ProgramFolders.begin(), facts.ProgramFolders.end(),
                       [&](const std::string& p) { return !inShared(p) && withinAny(p, {&ownWrite}); });
  };
  if (!ownWrite.empty() && freedByOwn()) {
    std::vector<std::string> everywhere;
    for (const auto& p : m.readOnly)
      if (!listed(shared->Writable, p) && !listed(ownWrite, p)) addUnique(everywhere, p);
    for (const auto& p : facts.ProgramFolders)
      if (!withinAny(p, {&shared->Writable, &ownWrite})) addUnique(everywhere, p);
    out.OwnReadOnlyEverywhere = std::move(everywhere);
  }

  std::vector<domain::Mount> ownMounts, sharedMounts;
  std::vector<bool> fromShared;
  if (const std::string privateTmp = cleanOf(config.PrivateTmp); !privateTmp.empty()) {
    auto view = tmpMounts(privateTmp, m.temporary, m.links, shared->Writable, ownWrite, m.readOnly, ownRead,
                          facts.ProgramFolders);
    fromShared.reserve(view.size());
    for (auto& v : view) {
      fromShared.push_back(!v.Own);
      (v.Own ? ownMounts : sharedMounts).push_back(std::move(v.Mount));
    }
    ownMounts.shrink_to_fit();
  }
  std::shared_ptr<const std::vector<domain::Mount>> held;
  if (!sharedMounts.empty()) {
    std::lock_guard g(m.mountsMu);
    if (!m.mounts || *m.mounts != sharedMounts)
      m.mounts = std::make_shared<const std::vector<domain::Mount>>(std::move(sharedMounts));
    held = m.mounts;
  } else {
    fromShared.clear();  // the session's own mounts alone
  }
  out.Profile = domain::SharedProfile(shared->Profile, std::move(own), std::move(ownWrite), std::move(ownMounts),
                                      std::move(held), std::move(fromShared));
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

namespace {

// addFolder adds dir (absolute) to facts' PathFolders by its named and its real form, and the
// virtual environment each lies in.
void addFolder(ServerFacts& facts, const std::string& dir, const domain::Host& host) {
  // Python started from a virtual environment's folder reads the environment whole: the pyvenv.cfg
  // beside it or a folder above (which names the interpreter), and the site-packages whose .pth
  // files run at every start.
  auto addEnvironment = [&](const std::string& folder) {
    for (const std::string& env : {folder, base::fs::Dir(folder)}) {
      if (env == "/" || host.Stat(base::fs::Join({env, "pyvenv.cfg"})).value_or(domain::FileKind::Other) !=
                            domain::FileKind::Regular)
        continue;
      addUnique(facts.PathFolders, env);
      return;
    }
  };
  addUnique(facts.PathFolders, dir);
  addEnvironment(base::fs::Clean(dir));
  if (auto real = host.EvalSymlinks(base::fs::Clean(dir))) {
    addUnique(facts.PathFolders, *real);
    addEnvironment(*real);
  }
}

}  // namespace

void AddPathFolders(ServerFacts& facts, std::string_view path, const domain::Host& host) {
  for (const std::string& dir : base::Split(path, ":"))
    if (dir.starts_with('/')) addFolder(facts, dir, host);
}

namespace {

// addLoaded adds what a program run outside loads: folders as PATH's are, files by their named and
// their real forms.
void addLoaded(ServerFacts& facts, const std::vector<domain::LoadedPath>& paths, const domain::Host& host) {
  for (const auto& p : paths) {
    if (p.Folder) {
      addFolder(facts, p.Path, host);
      continue;
    }
    addUnique(facts.PathFiles, p.Path);
    if (auto real = host.EvalSymlinks(p.Path)) addUnique(facts.PathFiles, *real);
  }
}

}  // namespace

void AddLoadedPaths(ServerFacts& facts, std::string_view name, std::string_view value,
                    const domain::Host& host) {
  if (name == "PATH") return AddPathFolders(facts, value, host);
  const domain::LoadingVariable* v = domain::LoadingVariableNamed(name);
  if (!v) return;
  addLoaded(facts, domain::LoadsThrough(v->Kind, value, facts.Home).Paths, host);
}

void AddGitConfigPaths(ServerFacts& facts,
                       const std::function<std::optional<std::string>(std::string_view name)>& getenv,
                       const domain::Host& host) {
  addLoaded(facts, domain::GitConfigPairsThrough(getenv).Paths, host);
}

ServerFacts GatherFacts(ServerFacts facts, const domain::Host& host) {
  if (facts.DesktopFolders.empty()) facts.DesktopFolders = DesktopSessionFolders(host, ::getuid());
  if (facts.Home.empty()) {
    if (auto h = host.Getenv("HOME"); h && h->starts_with('/') && base::fs::Clean(*h) != "/")
      facts.Home = base::fs::Clean(*h);
    // A home reached through a link (a linked /home) is held, and judged, where it really lies:
    // the sandbox mounts real paths, and a workspace named by its real path is the home then.
    if (!facts.Home.empty()) {
      auto real = host.EvalSymlinks(facts.Home);
      if (real && real->starts_with('/') && base::fs::Clean(*real) != "/")
        facts.Home = base::fs::Clean(*real);
    }
  }
  if (facts.HomeEntries.empty() && !facts.Home.empty()) {
    for (const auto& e : host.ReadDir(facts.Home).value_or(std::vector<domain::DirEntry>{})) {
      if (!e.Name.starts_with('.') || e.Name == "." || e.Name == "..") continue;
      const std::string path = base::fs::Join({facts.Home, e.Name});
      const bool folder = e.Kind == domain::FileKind::Directory ||
                          (e.Kind == domain::FileKind::Symlink &&
                           host.Stat(path).value_or(domain::FileKind::Other) == domain::FileKind::Directory);
      std::string target;
      if (e.Kind == domain::FileKind::Symlink) target = host.EvalSymlinks(path).value_or("");
      facts.HomeEntries.push_back({.Name = e.Name, .Folder = folder, .Target = target == path ? "" : target});
    }
    std::sort(facts.HomeEntries.begin(), facts.HomeEntries.end(),
              [](const HomeEntry& a, const HomeEntry& b) { return a.Name < b.Name; });
  }
  if (facts.PathFolders.empty() && facts.PathFiles.empty()) {
    AddPathFolders(facts, host.Getenv("PATH").value_or(""), host);
    // What the commands run outside load through a variable (a module search path, an
    // interpreter's options) is held as what they run.
    for (const auto& v : domain::LoadingVariables)
      if (auto value = host.Getenv(v.Name)) AddLoadedPaths(facts, v.Name, *value, host);
    // So is what git's settings of GIT_CONFIG_COUNT's pairs name.
    AddGitConfigPaths(
        facts, [&host](std::string_view name) { return host.Getenv(name); }, host);
  }
  if (facts.TemporaryRoots.empty()) {
    facts.TemporaryRoots = domain::HostTemporaryWriteRoots(std::nullopt, host);
    // A root that is a link (a TMPDIR of /tmp/link) is listed by its real form too, and the two
    // are told as one, so that the sandbox shows one folder at both.
    const std::vector<std::string> named = facts.TemporaryRoots;
    for (const auto& r : named) {
      auto real = host.EvalSymlinks(r);
      if (r == "/tmp" || !real || !real->starts_with('/') || base::fs::Clean(*real) == r) continue;
      const std::string target = base::fs::Clean(*real);
      addUnique(facts.TemporaryRoots, target);
      facts.TemporaryLinks.push_back({.Path = r, .Target = target});
    }
  }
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
