// The Linux sandbox: the argument list with which bubblewrap (`bwrap`) enforces a resolved
// permission profile. The file system is a fresh mount namespace built from the profile's root
// sets: "/" read-only under full-disk read, else the readable roots (and the system folders when
// the policy asks for the platform defaults); writable roots read-write with their read-only
// subpaths; unreadable roots and deny-glob matches hidden (a file denied by name in a folder the
// sandbox sees read-only with that folder, its other entries shown again, so that a program
// outside replacing or making the file while the command runs shows it nothing; a path denied
// only where it is, SkipMissing, keeps its own hiding), the read-only paths of a writable root
// that the policy holds even where they are missing kept by a mount in their place, and, where the
// policy gives the session a /tmp of its own, its view of the host's temporary roots (Mounts: that
// folder bound at /tmp in the host's place, its other folders at /var/tmp and TMPDIR, the roots
// below them at their own paths), the one the access map reads paths through.
// Everything comes from the policy: the desktop session's folders and the
// credential stores are its deny entries (adk/sandbox/policy). The command gets its own network namespace
// unless the network is "enabled" (a managed network's loopback ports bridged to the host's proxy), and a PID
// namespace that dies with it; it holds no capabilities. Nothing is granted beyond the resolved profile: no
// shared temporary folders, no network for name lookups.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/contract/contract.h"
#include "adk/sandbox/domain/host.h"
#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/domain/roots.h"
#include "base/error.h"

namespace adk::sandbox::bwrap {

// LinuxSandboxName is the name the helper runs under.
inline constexpr std::string_view LinuxSandboxName = "quillo-linux-sandbox";
// InfoFD is the descriptor on which bwrap reports the sandbox's first process once its namespaces
// exist; the spawner hands it the write end of a pipe.
inline constexpr int InfoFD = 3;
// SetupFD is the descriptor from which the sandbox's first process reads one byte once every mount
// is made, before the command runs; the spawner hands it the read end of a pipe that holds that
// byte, and the pipe draining tells it the sandbox was made.
inline constexpr int SetupFD = 4;

// BridgedPort is a loopback port of the sandbox's own network namespace whose connections are
// carried to a UNIX socket of the host (a proxy's).
struct BridgedPort {
  uint16_t Port = 0;
  std::string Socket;
  bool operator==(const BridgedPort&) const = default;
};

// LoopbackBridge is the program that, inside a sandbox with a network namespace of its own, listens
// on 127.0.0.1 at each port and carries each connection to its socket, while it runs the command
// as its child and ends with it (quillo-sandbox-bridge).
struct LoopbackBridge {
  std::string Program;
  std::vector<BridgedPort> Ports;
};

// BridgeProgramName is the bridge's program, installed beside the server's.
inline constexpr std::string_view BridgeProgramName = "quillo-sandbox-bridge";
// StartProgramName is the program that, first in the sandbox once bubblewrap made it, keeps path
// UNIX sockets out of reach but where the sandbox may write (quillo-sandbox-start), installed
// beside the server's.
inline constexpr std::string_view StartProgramName = "quillo-sandbox-start";

class FileSystemPlan;

struct LinuxCommandInput {
  std::vector<std::string> Command;  // program path and arguments
  domain::PathURI Cwd;               // the command's working directory
  domain::PathURI SandboxPolicyCwd;  // what the policy resolves against
  domain::FileSystemSandboxPolicy FileSystem;
  domain::NetworkSandboxPolicy Network;
  bool LinuxSandboxOption = false;  // carried, not interpreted
  // ManagedNetwork is a proxy-routed network: it keeps the command in its own network namespace.
  // Its loopback ports must each be bridged (Bridge) to the host's proxy.
  std::optional<contract::ManagedNetworkSandboxContext> ManagedNetwork;
  std::optional<LoopbackBridge> Bridge;
  std::vector<std::string> AllowedUnixSockets;
  // StartProgram, when set, is the start program (StartProgramName) the sandbox runs first: the
  // command, its bridge included, reaches path sockets only in the folders the sandbox may write
  // (its writable roots but their read-only parts, as the roots' folders are when it starts, and
  // its /tmp) and at AllowedUnixSockets and the bridge's sockets. Set only
  // where the kernel can enforce that (landlock::PathSocketsAvailable); unset under full-disk
  // write access, where it keeps nothing out.
  std::string StartProgram;
  std::string QuilloHome;
  bool AllowSymlinkedQuilloHome = false;
  // Plan, when set, is the plan this start made of the sandbox's file system (PlanOf), which the
  // access map beside the command reads too: the command is made from it instead of planning
  // again. One made for another policy, working folder, home or host is not used.
  std::shared_ptr<const FileSystemPlan> Plan;
  // WritableRoots, when set, are FileSystem's writable roots against SandboxPolicyCwd
  // (domain::WritableRootsForPolicyPreservingMutablePaths through the host the command is planned
  // with), which the caller computed already: the plan reads them instead of computing them again.
  std::shared_ptr<const std::vector<domain::WritableRoot>> WritableRoots;
};

// HiddenPath is a path the sandbox hides by mounting over it: an empty file system nobody may open
// in a folder's place (Folder), the null device in a file's. MadeWhenGone: the folder around it is
// writable while the sandbox is made (a writable root, or a hidden folder's empty file system), so
// bwrap makes the mount point itself when the path is gone.
struct HiddenPath {
  std::string Path;
  bool Folder = false;
  bool MadeWhenGone = false;
  bool operator==(const HiddenPath&) const = default;
};

// LinuxCommand is the argument list that follows the bwrap program, with the paths it mounts over.
struct LinuxCommand {
  std::vector<std::string> Args;
  std::vector<HiddenPath> Hidden;
};

// CommandPlan is the file system of a command's sandbox as its one plan makes it, the part that
// the access map reads (PlanOf), so that what bubblewrap mounts and what the map judges cannot
// differ. Host paths, each as the policy or the mount table names it.
struct CommandPlan {
  // Hidden: the unreadable roots (there now or not), their other views (OtherViews) and their
  // other names where a command may write, and the deny globs' matches as they are now.
  std::vector<std::string> Hidden;
  // ReadOnly: the read-only paths of the writable roots the sandbox shows, bound or held (there
  // now or not); Held: those of them missing now and held in their place.
  std::vector<std::string> ReadOnly;
  std::vector<std::string> Held;
  // WritableRoots: the folders a command may write where they lie, and those bound in another's
  // place (the session's own /tmp).
  std::vector<std::string> WritableRoots;
};

// FileSystemPlan is a sandbox's file system as one start plans it from the policy and from what is
// on disk at that moment (the deny globs' matches, the mount table, the held paths missing then,
// the hidden files' other names): bubblewrap's mounts, the start program's places and the access
// map (accessmap::Options::Plan) are all read from it, so that a start that makes a command and a
// map plans once, and the two cannot differ. It is read-only once made; a later start plans again.
class FileSystemPlan {
 public:
  ~FileSystemPlan();
  FileSystemPlan(const FileSystemPlan&) = delete;
  FileSystemPlan& operator=(const FileSystemPlan&) = delete;
  // Files is the part the access map reads.
  const CommandPlan& Files() const;
  // FileSystem is the policy the plan was made of (its own copy).
  const domain::FileSystemSandboxPolicy& FileSystem() const;
  // For: the plan is of in's file system, working folder and home, made through host.
  bool For(const LinuxCommandInput& in, const domain::Host& host) const;

  struct made;  // the plan itself (bwrap.cpp)
  explicit FileSystemPlan(std::unique_ptr<made> plan);

 private:
  friend base::Result<LinuxCommand> LinuxSandboxCommand(const LinuxCommandInput& in, const domain::Host& host);
  std::unique_ptr<made> made_;
};

// PlanOf plans the file system of a sandbox of the policy fs resolved against policyCwd, at this
// start: the same steps LinuxSandboxCommand takes, without a command. host must outlive the plan.
// The plan keeps fs: a caller that hands it over (std::move) has it kept without a copy.
base::Result<std::shared_ptr<const FileSystemPlan>> PlanOf(domain::FileSystemSandboxPolicy fs,
                                                           const domain::PathURI& policyCwd,
                                                           const domain::Host& host = domain::RealHost());

// LinuxSandboxCommand builds the argument list once, from one plan of the command made in a single
// pass over the policy (in.Plan where the start made it already): the mounts (the hidden paths those
// of the plan's listing of the deny globs, other views and other names) and the start program's
// places where path sockets may be reached (the writable roots it binds, the session's /tmp, the
// sockets handed in) are both read from it.
base::Result<LinuxCommand> LinuxSandboxCommand(const LinuxCommandInput& in,
                                               const domain::Host& host = domain::RealHost());

// AfterFailedSetup is the command to try again when bwrap could not make the sandbox (reason: its
// error output) because a hidden path changed between the listing and the mount: the arguments
// hide what lies at each hidden path now. A path gone where bwrap makes the mount point keeps its
// hiding, so nothing the sandbox makes can stand there and a program outside that makes the path
// again writes into the hidden mount point; one gone where the sandbox sees its folder read-only is
// no longer hidden (there is nothing to hide, and the sandbox cannot make it); one that became a
// folder (or a file) is hidden as one. None when no hidden path changed and the reason names none:
// the failure is not one that trying again mends.
std::optional<LinuxCommand> AfterFailedSetup(const LinuxCommand& command, std::string_view reason,
                                             const domain::Host& host = domain::RealHost());

// HostMountWentDuringSetup: bwrap could not make the sandbox (reason: its error output) because a
// mount of the host's went away while it bound the host's file system into the sandbox (its
// remount of the mount found nothing there: another program unmounted it meanwhile). The same
// command started again does not meet it; nothing of the command ran.
bool HostMountWentDuringSetup(std::string_view reason);

// SourceCameBackDuringSetup: bwrap could not make the sandbox (reason: its error output) because
// the source of one of args' binds was missing when it bound it, and that path is there again now:
// it was replaced while the sandbox started (a runtime folder renamed aside and its new copy
// renamed into its place, say). The same command started again binds it; nothing of the command
// ran. A source that is still missing is not tried again: the next command is planned without it.
bool SourceCameBackDuringSetup(const std::vector<std::string>& args, std::string_view reason,
                               const domain::Host& host = domain::RealHost());

// LinuxCommandArgs is the argument list that follows the bwrap program.
base::Result<std::vector<std::string>> LinuxCommandArgs(const LinuxCommandInput& in,
                                                        const domain::Host& host = domain::RealHost());

// MountPointRecord keeps the host tree as it was before the sandbox. bwrap mounts over a hidden
// path that must exist; one removed after the argument list was made (a lock file whose owner
// ended) it makes itself: an empty file of mode 0444, or an empty folder, with any missing folder
// above it, in the host's own tree when a writable root holds the path, where it would stay after
// the command. bwrap has no form that mounts only over what exists (its "-try" forms skip a
// missing source, never a missing destination), so Take records, before bwrap starts, what lies at
// each hidden path and at each folder above it, and RemoveMade removes, once the sandbox has
// ended, what bwrap made there: an object that was not there when recorded (absent, or another
// one), owned by this user, of bwrap's own shape (an empty regular file without write or execute
// permission for a hidden file, an empty folder of at most mode 0755 for a hidden folder or a
// folder above). Anything else is left as it is: a file another program put in the path's place
// has its own content or mode.
class MountPointRecord {
 public:
  static MountPointRecord Take(std::vector<HiddenPath> hidden);
  // LetOwnerWrite, once the sandbox is made, lets this user write each empty file bwrap made at a
  // hidden file's path (mode 0600): a program outside that makes the path again while the command
  // runs (a lock file's owner starting again) writes into it as into the file it would have made,
  // out of the command's sight (the sandbox sees the null device there). RemoveMade still removes
  // such a file, the very one given, while it is empty. Returns the paths it changed.
  std::vector<std::string> LetOwnerWrite();
  // RemoveMade returns the paths it removed, deepest first.
  std::vector<std::string> RemoveMade() const;
  // MadeAny: some hidden path holds now what RemoveMade would remove. A record of which nothing is
  // made once its sandbox has ended removes nothing later: what another sandbox makes there is in
  // that sandbox's own record.
  bool MadeAny() const;

 private:
  // seenAs is what lay at a path: nothing, an object, or, when the path could not be looked at,
  // unknown, which keeps whatever is there later. An object is its device, its inode and its time
  // of birth (of the last status change where the file system keeps none): a file made where one
  // was just removed often gets the removed one's inode. One born within the same clock tick as the
  // removed one is taken for it and kept.
  struct seenAs {
    bool known = false, present = false;
    uint64_t dev = 0, ino = 0;
    int64_t sec = 0;
    uint32_t nsec = 0;
    bool operator==(const seenAs&) const = default;
  };
  static seenAs look(const std::string& path);
  // lookAt is look of what dirfd and path name (statx's arguments).
  static seenAs lookAt(int dirfd, const char* path, int flags);
  bool made(const std::string& path, bool folder) const;

  std::vector<HiddenPath> hidden_;      // deepest first
  std::map<std::string, seenAs> seen_;  // the hidden paths and the folders above them
  std::map<std::string, seenAs> given_;  // the files LetOwnerWrite changed, as they were then
};

// OtherViews are the other paths at which the mount table (mountinfo: the text of
// /proc/self/mountinfo) shows what lies at path: the same file system's object reached through
// another mount of it, such as a bind mount of a folder above it made before the sandbox.
// bubblewrap hides a path by mounting over that path, so a hidden path's other views are hidden
// with it (LinuxSandboxCommand). The kernel's own file systems are left out.
std::vector<std::string> OtherViews(const std::string& path, std::string_view mountinfo);

// SystemFolders are what the platform defaults make readable.
const std::vector<std::string>& SystemFolders();

}  // namespace adk::sandbox::bwrap
