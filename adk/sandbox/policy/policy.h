// The one sandbox policy of a session. It is made once, when the session's tool runtime is made, by
// a pure builder (Build) from the session's configuration (its roots, its own folders, the
// settings) and the server's facts (its protected files, the hidden parts of its data folder, its
// private folders, the desktop session's folders, the user's home). Every road made from it sees
// the same boundary: bubblewrap's arguments and the Landlock ruleset (from Whole's file-system
// policy), the access map every host road (the broker too) judges an opened object by, and the
// model's text about the sandbox (Description). No road adds a list of its own. What depends only
// on the configuration and the server's facts (most of it) is one shared value for every session
// of that configuration (SharedPart); a session keeps beside it only its own folders' entries, its
// view of /tmp and the repositories found in its roots.
//
//   auto facts = policy::GatherFacts({.Protected = protectedFiles, .HiddenData = ..., .PrivateFolders =
//   ...}); auto made = policy::Build({.WritableRoots = roots, .ConfinedDir = dir, .PrivateTmp = tmp}, facts);
//   bwrap input .FileSystem = made->Whole().FileSystem;   accessmap::New({.FileSystem = ..., .Protected =
//   made->Protected(), .ReadOnly = made->ReadOnlyEverywhere()});
//
// What it hides beside what the server names: the desktop session's folders (its bus, display and
// agents' sockets), the well-known credential stores below the home (a setting may show some of
// them again, another may add more), and the host's temporary roots, shared with the programs
// outside (the sandbox sees a folder of the session at /tmp, /var/tmp and the server's TMPDIR).
// What it keeps read-only: the runtimes and the data folder (as named by the
// configuration) wherever they lie, so that no road writes them, approved or not; and inside the
// writable roots what programs outside read or run: every repository's metadata but what git
// writes to record work (GitMetadata: of each root's .git and of the repositories found in the
// roots when the session's runtime was made, where it is when a command starts), a .git file
// itself; where the home lies in a writable root, every entry of the home
// whose name begins with a dot (those there when the server started and the well-known ones; a
// setting may free some); every credential store, every folder of the server's PATH and every file
// and folder its loading variables name (ServerFacts::PathFiles) that a writable root holds; and,
// wherever the home lies, what a link among the home's entries whose names begin with a dot leads
// to, when a writable root holds it. These are held even where they are missing, so that nothing
// can be made in their place. One folder may be writable inside the read-only data folder or the
// home's .quillo: the workspace's plans folder (PlanFolders).
//
// The entries say how a sandbox renders them (SkipMissing): a read entry held only where its path
// exists when a command starts has it set (the configuration's read-only roots, the repositories'
// metadata, what of ~/.ssh is shown); one without it is held even where the path is missing (the
// start-up files). A deny entry with it set hides its path where it exists (the credential stores,
// the desktop folders); one without it is kept hidden also when a program outside replaces or
// makes it while a command runs (the server's files).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/domain/host.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/error.h"

namespace adk::sandbox::policy {

// HomeEntry is an entry of the home whose name begins with a dot, as it stood when the server
// started.
struct HomeEntry {
  std::string Name;  // one path element
  bool Folder = false;
  // Target is where the entry leads when it is a link (its real form); empty for another entry.
  std::string Target;
  friend bool operator==(const HomeEntry&, const HomeEntry&) = default;
};

// TemporaryLink is a temporary root that is a symbolic link (a TMPDIR of /tmp/link): Path, as
// named, leads to Target, its real form (absolute, clean).
struct TemporaryLink {
  std::string Path, Target;
  friend bool operator==(const TemporaryLink&, const TemporaryLink&) = default;
};

// FoundRepository is a repository found in a writable root: its .git and the git folder git works
// with there (the .git folder itself, or the folder a .git file names, made absolute and clean).
struct FoundRepository {
  std::string DotGit;
  std::string GitDir;
  bool File = false;  // the .git is a file
  friend bool operator==(const FoundRepository&, const FoundRepository&) = default;
};

// ServerFacts are what the server knows of the host, the same for all its sessions.
struct ServerFacts {
  // Protected holds the files and folders no tool reads or sends (the configuration, the
  // credentials, key files, the sandbox's secrets): hidden in the sandbox, refused on every road.
  std::shared_ptr<const protectedfiles::Policy> Protected;
  // ProtectedPaths are Protected's files and folders as the sandbox hides them (each by its
  // configured and its real form); empty: Protected's own.
  std::vector<std::string> ProtectedPaths;
  // HiddenData are the data folder's parts no sandbox sees: histories, memory, logs.
  std::vector<std::string> HiddenData;
  // PrivateFolders are the server's private folders (its private temporary folder: sockets, other
  // sessions' output).
  std::vector<std::string> PrivateFolders;
  // DesktopFolders are the desktop session's folders that exist (DesktopSessionFolders).
  std::vector<std::string> DesktopFolders;
  // Home is the user's home folder, absolute and clean (GatherFacts gives its real path); empty:
  // none known.
  std::string Home;
  // HomeEntries are the entries of the home whose names begin with a dot (GatherFacts reads them
  // when the home is known and none are given).
  std::vector<HomeEntry> HomeEntries;
  // PathFolders are the absolute folders of the server's PATH and of the login shell's (which the
  // approved commands search once it has been read), each by its named and its real form, with the
  // virtual environments they belong to (AddPathFolders): what an approved command runs by a bare
  // name comes from them. The folders named by the variables of those environments that say what
  // a program loads (domain::LoadingVariables: the module search paths, where what it imports
  // comes from, the folders an interpreter's options put on them) are among them (AddLoadedPaths).
  std::vector<std::string> PathFolders;
  // PathFiles are the absolute files those variables name for a program to load (the module
  // NODE_OPTIONS requires, a -javaagent's jar, PYTHONSTARTUP, a class path's archives), each by its
  // named and its real form (AddLoadedPaths): held as files, so that a missing one is held by an
  // empty file, not a folder.
  std::vector<std::string> PathFiles;
  // TemporaryRoots are the host's temporary write roots (TMPDIR, /tmp, /var/tmp and their real
  // forms); TemporaryLinks those of them that are links but /tmp, each with its real form (GatherFacts
  // resolves them once): where the session has a /tmp of its own, the link and its real form are
  // one folder of the session's.
  std::vector<std::string> TemporaryRoots;
  std::vector<TemporaryLink> TemporaryLinks;
  // ProgramFolders are where the server's own programs that commands run lie (the document proxy,
  // the bridge, the start program): the running server's folder and the bin folder beside it.
  std::vector<std::string> ProgramFolders;
  // PathSocketsConfinable: the kernel can keep path UNIX sockets to the places a sandbox may write
  // (landlock::PathSocketsAvailable), as every Linux sandbox then does; unset: asked of the kernel.
  std::optional<bool> PathSocketsConfinable;
  // Equal facts make equal policies; Protected is compared by identity (the server has one).
  friend bool operator==(const ServerFacts&, const ServerFacts&) = default;
};

// SessionConfig is what the session's configuration makes of its sandbox. Paths are absolute host
// paths, each listed as the caller wants it matched (its configured and its real form).
struct SessionConfig {
  // WritableRoots: the working folder, the workspace roots, the trash folders.
  std::vector<std::string> WritableRoots;
  // ReadOnlyRoots: readable roots that stay read-only even inside a writable one (the read roots,
  // the tool runtimes, the data folder).
  std::vector<std::string> ReadOnlyRoots;
  // HiddenGlobs are deny globs (scanned GlobScanMaxDepth deep).
  std::vector<std::string> HiddenGlobs;
  int64_t GlobScanMaxDepth = 0;
  // ConfinedDir is the session's own writable folder; OutputDir its own readable one (its command
  // output, inside a private folder); PrivateTmp its own folder seen at /tmp. Empty: none.
  std::string ConfinedDir;
  std::string OutputDir;
  std::string PrivateTmp;
  // EmptyFile is an empty read-only file the sandbox cannot write that stands where a missing path
  // is held (domain::FileSystemSandboxPolicy::EmptyFile); empty: none.
  std::string EmptyFile;
  // ShownCredentialStores narrows the hidden credential stores: each entry names one of
  // DefaultCredentialStores (its text relative to the home) that the sandbox shows.
  std::vector<std::string> ShownCredentialStores;
  // HiddenCredentialStores extend DefaultCredentialStores: paths relative to the home, or absolute.
  std::vector<std::string> HiddenCredentialStores;
  // FreedHomeEntries are names of the home's entries (one path element each) that a sandbox whose
  // writable roots hold the home leaves as the roots have them.
  std::vector<std::string> FreedHomeEntries;
  // PlanFolders are the folders the model's plans are written to (the working folder's
  // .quillo/plans). One that lies in a read-only part of a writable root that the configuration
  // keeps read-only (a read-only root such as the data folder at the workspace's .quillo) or that
  // the home's entries hold (the home's .quillo) is writable there, a folder of its own inside that
  // part; nothing else of the part is. One that is hidden, named read-only itself, or held for
  // another reason (a repository's metadata, a folder of the server's PATH, where a home's link
  // leads) stays as the policy holds it. The server makes it, a real folder, before a command
  // runs; a link there is no folder the sandbox binds.
  std::vector<std::string> PlanFolders;
  // Repositories are those found in the writable roots when the session's runtime was made
  // (FindRepositories), beside each root's own .git.
  std::vector<FoundRepository> Repositories;
  std::string Network = std::string(domain::NetworkEnabled);
  // RequiredWriteRoots and DeferredWriteRoots are carried in the profile as given
  // (domain::PermissionProfile).
  std::vector<std::string> RequiredWriteRoots;
  std::vector<std::string> DeferredWriteRoots;
  // ConfinedDir, OutputDir, PrivateTmp's folder and Repositories are the session's own; every other
  // field is the configuration's, and sessions whose configurations (and facts) are equal share
  // what Build makes of them (a field added here is compared in policy.cpp's sameShared).
};

// Description is what the model is told the sandbox does, made from the policy.
struct Description {
  bool CredentialStoresHidden = false;  // some credential store is hidden
  bool DesktopHidden = true;            // the desktop session is out of reach
  bool PrivateTmp = false;              // /tmp is the session's own
  bool StartupFilesReadOnly = false;    // the home's entries whose names begin with a dot are read-only
  bool GitMetadataReadOnly = true;      // the repositories' metadata in the roots is read-only
  bool PathSocketsConfined = false;     // path sockets are reached only where a command may write
};

// SharedPart is what every session of one configuration has alike: the profile of its roots and
// of the server's facts, and the lists read from them. Build makes one instance for all sessions
// whose configurations and facts are equal (the session's own folders and repositories aside),
// immutable, kept while some session holds it; a session keeps beside it only what is its own.
struct SharedPart {
  SharedPart();
  ~SharedPart();
  SharedPart(const SharedPart&) = delete;
  SharedPart& operator=(const SharedPart&) = delete;

  // Profile is the profile of the configuration: what a session's own entries follow.
  std::shared_ptr<const domain::PermissionProfile> Profile;
  std::shared_ptr<const protectedfiles::Policy> Protected;
  // The parts as lists (absolute paths), as Policy's accessors name them: the whole of Hidden,
  // ReadOnlyEverywhere (unless a session's own folder frees some), Shown, CredentialStores and
  // ProtectedPaths, and the configuration's part of ReadOnly, Writable and GitFolders.
  std::vector<std::string> Hidden;
  std::vector<std::string> ReadOnly;
  std::vector<std::string> ReadOnlyEverywhere;
  std::vector<std::string> Shown;
  std::vector<std::string> Writable;
  std::vector<std::string> CredentialStores;
  std::vector<std::string> GitFolders;
  std::vector<std::string> ProtectedPaths;
  // PlanFolders are those of the configuration's PlanFolders that the policy makes writable inside
  // a read-only part of a writable root (they are among Writable too).
  std::vector<std::string> PlanFolders;
  Description About;

  // made is what Build keeps to find this part again and to make each session's own beside it: the
  // inputs it was made from and the lists before they were filtered (policy.cpp).
  struct made;
  std::unique_ptr<const made> Made;
};

// SharedParts is the number of shared parts held now; for diagnostics and tests.
size_t SharedParts();

// Policy is the session's one policy value: the part it shares with every session of its
// configuration, and its own.
struct Policy {
  // Shared is what every session of one configuration has alike, one instance for all of them.
  std::shared_ptr<const SharedPart> Shared;
  // Profile is the session's whole profile as it holds it: Shared's profile with the session's own
  // entries after it (its confined and output folders, its /tmp, the metadata of the repositories
  // found in its roots), its own write roots and its view of /tmp (domain::SharedProfile).
  domain::SharedProfile Profile;
  // OwnReadOnly and OwnGitFolders are the session's own of ReadOnly and GitFolders (beside
  // Shared's); OwnReadOnlyEverywhere is set only where the session's own writable folders hold a
  // part of Shared's ReadOnlyEverywhere, which is then the session's whole list.
  std::vector<std::string> OwnReadOnly;
  std::vector<std::string> OwnGitFolders;
  std::optional<std::vector<std::string>> OwnReadOnlyEverywhere;
  Description About;

  // Own are the session's own entries, OwnWriteRoots its own write roots (its confined folder and
  // its /tmp).
  const std::vector<domain::FileSystemEntry>& Own() const { return Profile.OwnEntries(); }
  const std::vector<std::string>& OwnWriteRoots() const { return Profile.OwnRequiredWriteRoots(); }
  // Mounts is the sandbox's view of the host's temporary roots where the session has a /tmp of its
  // own (empty otherwise): PrivateTmp at /tmp, a folder of the session's own at each other temporary
  // root that neither /tmp nor a writable root of the configuration's holds (/var/tmp, a TMPDIR
  // outside /tmp), then every writable root, read-only root and program folder below those at its
  // own path (read-only but the writable ones), parents first
  // (domain::FileSystemSandboxPolicy::Mounts). bubblewrap binds them; the access map reads a
  // model's path through them.
  // The mounts every session of the configuration has alike are one instance, shared.
  std::vector<domain::Mount> Mounts() const { return Profile.OwnMounts(); }
  // PrivateTmp is the session's folder seen at /tmp; empty: none.
  std::string_view PrivateTmp() const;
  // TemporaryFolders are the session's folders that the sandbox shows at the host's temporary roots,
  // each where the session's view puts it: PrivateTmp, the folder at each other root, and the one
  // inside those where a root lies below another (a TMPDIR below /tmp). They must exist before a
  // command runs: the runtime makes them with the session's folders. Empty: no /tmp of its own.
  std::vector<std::string> TemporaryFolders() const;
  const std::shared_ptr<const protectedfiles::Policy>& Protected() const;

  // The parts as lists (absolute paths): Hidden (every hidden path), ReadOnly (the read-only ones
  // inside writable roots), ReadOnlyEverywhere (the configuration's read-only roots and the
  // server's program folders outside the writable roots, the server's own: read-only for every
  // road wherever they lie, whatever the user approved), Writable (every writable root, the host's
  // temporary roots the session has folders of its own at not among them), CredentialStores (the hidden
  // ones). Those made of the shared and the session's own part are made when asked.
  const std::vector<std::string>& Hidden() const;
  std::vector<std::string> ReadOnly() const;
  const std::vector<std::string>& ReadOnlyEverywhere() const;
  // Shown is what of a hidden part the sandbox shows, read-only (of ~/.ssh: known_hosts, config).
  const std::vector<std::string>& Shown() const;
  std::vector<std::string> Writable() const;
  const std::vector<std::string>& CredentialStores() const;
  // GitFolders are the git folders in writable roots whose metadata it holds: each root's .git and
  // those of the repositories found.
  std::vector<std::string> GitFolders() const;
  // ProtectedPaths are the server's protected files and folders the sandbox hides.
  const std::vector<std::string>& ProtectedPaths() const;
  // PlanFolders are the plan folders the policy opens inside a read-only part of a writable root
  // (SessionConfig::PlanFolders): each must be a real folder before a command runs.
  const std::vector<std::string>& PlanFolders() const;

  // Whole is the whole profile: Shared's, then Own, with Mounts.
  domain::PermissionProfile Whole() const { return Profile.Get(); }
};

// CredentialStore is one of the well-known credential stores: hidden unless the configuration
// shows it, and, where a writable root holds the home, held read-only even where it is missing.
struct CredentialStore {
  std::string_view Name;  // relative to the home
  // Folder: missing in a writable root, it is held by an empty read-only folder, else by an empty
  // file.
  bool Folder = false;
  // Shown are what of it stays readable, relative to it (of ~/.ssh: known_hosts and config).
  std::vector<std::string_view> Shown;
};
// CredentialStores is the table of the well-known credential stores, the one place they are
// named: the lists below, the home's start-up entries and the policy's hidden and held parts are
// all read from it.
const std::vector<CredentialStore>& CredentialStores();
// CredentialStoreNamed is the store of that name in the table; none for another name.
const CredentialStore* CredentialStoreNamed(std::string_view name);
// DefaultCredentialStores are the names of CredentialStores, in its order.
const std::vector<std::string>& DefaultCredentialStores();
// CredentialStoreFolders are those of DefaultCredentialStores that are folders.
const std::vector<std::string>& CredentialStoreFolders();
// ShownSSHFiles are what of ~/.ssh stays readable (its Shown), relative to the home.
const std::vector<std::string>& ShownSSHFiles();
// StartupFiles are the home's well-known start-up, tool and configuration entries, relative to it
// (all but ~/bin begin with a dot), the home's entry of each credential store among them: where
// the home lies in a writable root they are held read-only, also where they are missing, beside
// those of the home's entries that were there when the server started.
const std::vector<std::string>& StartupFiles();
// StartupFolders are those of StartupFiles that are folders: missing, a sandbox holds each by an
// empty read-only folder, not a file, so that the host's own programs can still make files there.
const std::vector<std::string>& StartupFolders();
// GitMetadata are what of a git folder in a writable root stays read-only, relative to it: all
// that git reads for its settings and the programs it runs (config, config.worktree, commondir,
// hooks, info, the old remotes), none of what it writes to record work (objects, refs, logs, the
// index, HEAD and the other *_HEAD files, packed-refs, COMMIT_EDITMSG and their lock files), so
// that a confined commit still works. The submodules' and the worktrees' git folders
// (modules/<name>, worktrees/<name>) are git folders of their own.
const std::vector<std::string>& GitMetadata();

// FindRepositories finds the repositories in the folders beneath each root, looking into at most
// maxFolders folders (links, dot-folders and node_modules not entered): each .git folder with the
// git folders of its submodules and worktrees, and each .git file with the git folder it names. What a walk cut short leaves unfound is named on the cards of what runs outside the
// sandbox if it changes.
std::vector<FoundRepository> FindRepositories(const std::vector<std::string>& roots, size_t maxFolders,
                                              const domain::Host& host = domain::RealHost());

// Build makes the session's policy; a path that is not an absolute host path fails it, naming the
// path's final element. Pure: it reads nothing but its arguments. The shared part of a session
// whose configuration and facts equal those of one still held is that one's, not made again.
base::Result<Policy> Build(const SessionConfig& config, const ServerFacts& facts);

// SettleLoginFiles writes, in a home whose start-up files a sandbox holds read-only, the two files
// of bash's login chain that are missing (~/.bash_profile, ~/.bash_login), each reading what bash
// would read in its place. Held while missing, either would stand empty in the home as long as a
// sandbox runs (and after a crash) and cut ~/.profile out of the user's logins; written so, they
// change nothing and are held as they are. Nothing is followed or replaced: a name taken by
// anything is left alone. The home is opened with no link.
base::Error SettleLoginFiles(const std::string& home);

// ProtectedPathsOf is the paths of the protected files and folders the facts name: their
// ProtectedPaths, or the files and folders of their Protected policy when none are listed.
std::vector<std::string> ProtectedPathsOf(const ServerFacts& facts);

// GatherFacts completes facts with what it reads of the host when a field is empty: the desktop
// session's folders, the home ($HOME) and its entries whose names begin with a dot, the temporary
// write roots, the server's program folders, the folders of its PATH and the folders and files its
// loading variables name (AddLoadedPaths) and what the kernel can confine.
ServerFacts GatherFacts(ServerFacts facts, const domain::Host& host = domain::RealHost());

// AddPathFolders adds to facts' PathFolders the absolute folders of path (a PATH value), each by
// its named and its real form, and of each that is a virtual environment's (a pyvenv.cfg in it or
// the folder above) the environment, which Python run from there reads whole; a relative entry
// names no folder of its own and is left out. The
// server's PATH gives them at start; the login shell's, which the approved commands search once it
// has been read, gives more.
void AddPathFolders(ServerFacts& facts, std::string_view path, const domain::Host& host = domain::RealHost());

// AddLoadedPaths adds to facts what the variable name=value of the server's or the login shell's
// environment makes a program run outside load: PATH's folders (AddPathFolders), and the absolute
// folders and files a loading variable names (domain::LoadsThrough: a module search path's
// folders and archives, those an interpreter's options name), folders as PATH's are, files to
// PathFiles; another variable adds nothing.
void AddLoadedPaths(ServerFacts& facts, std::string_view name, std::string_view value,
                    const domain::Host& host = domain::RealHost());

// AddGitConfigPaths adds to facts, as AddLoadedPaths does, the absolute files and folders that git's
// settings of GIT_CONFIG_COUNT's pairs name (domain::GitConfigPairsThrough) in an environment whose
// variables getenv gives: the server's, or the login shell's once it has been read.
void AddGitConfigPaths(ServerFacts& facts,
                       const std::function<std::optional<std::string>(std::string_view name)>& getenv,
                       const domain::Host& host = domain::RealHost());

// DesktopSessionFolders are the desktop session's folders that exist for the user uid: the runtime
// folder ($XDG_RUNTIME_DIR and /run/user/<uid>) with the session bus, the Wayland display and the
// agents' sockets, and the X display's socket folder.
std::vector<std::string> DesktopSessionFolders(const domain::Host& host, unsigned uid);

// Within: path lies at or below root, by whole components of their clean forms.
bool Within(std::string_view path, std::string_view root);

}  // namespace adk::sandbox::policy
