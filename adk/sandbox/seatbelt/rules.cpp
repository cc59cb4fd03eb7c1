#include "adk/sandbox/seatbelt/rules.h"

namespace adk::sandbox::seatbelt {

const std::string_view SeatbeltBasePolicy = R"SBPL((version 1)
; everything not allowed below is denied
(deny default)
; the command may start programs and processes of its own
(allow process-exec)
(allow process-fork)
(allow signal (target same-sandbox))
(allow process-info* (target same-sandbox))
(allow file-write-data
  (require-all
    (path "/dev/null")
    (vnode-type CHARACTER-DEVICE)))
; system information that runtimes ask for
(allow sysctl-read
  (sysctl-name "hw.activecpu")
  (sysctl-name "hw.busfrequency_compat")
  (sysctl-name "hw.byteorder")
  (sysctl-name "hw.cacheconfig")
  (sysctl-name "hw.cachelinesize_compat")
  (sysctl-name "hw.cpufamily")
  (sysctl-name "hw.cpufrequency_compat")
  (sysctl-name "hw.cputype")
  (sysctl-name "hw.l1dcachesize_compat")
  (sysctl-name "hw.l1icachesize_compat")
  (sysctl-name "hw.l2cachesize_compat")
  (sysctl-name "hw.l3cachesize_compat")
  (sysctl-name "hw.logicalcpu_max")
  (sysctl-name "hw.machine")
  (sysctl-name "hw.model")
  (sysctl-name "hw.memsize")
  (sysctl-name "hw.ncpu")
  (sysctl-name "hw.nperflevels")
  (sysctl-name-prefix "hw.optional.arm.")
  (sysctl-name-prefix "hw.optional.armv8_")
  (sysctl-name "hw.packages")
  (sysctl-name "hw.pagesize_compat")
  (sysctl-name "hw.pagesize")
  (sysctl-name "hw.physicalcpu")
  (sysctl-name "hw.physicalcpu_max")
  (sysctl-name "hw.logicalcpu")
  (sysctl-name "hw.cpufrequency")
  (sysctl-name "hw.tbfrequency_compat")
  (sysctl-name "hw.vectorunit")
  (sysctl-name "machdep.cpu.brand_string")
  (sysctl-name "kern.argmax")
  (sysctl-name "kern.hostname")
  (sysctl-name "kern.maxfilesperproc")
  (sysctl-name "kern.maxproc")
  (sysctl-name "kern.osproductversion")
  (sysctl-name "kern.osrelease")
  (sysctl-name "kern.ostype")
  (sysctl-name "kern.osvariant_status")
  (sysctl-name "kern.osversion")
  (sysctl-name "kern.secure_kernel")
  (sysctl-name "kern.sysv.semmns")
  (sysctl-name "kern.usrstack64")
  (sysctl-name "kern.version")
  (sysctl-name "sysctl.proc_cputype")
  (sysctl-name "vm.loadavg")
  (sysctl-name-prefix "hw.perflevel")
  (sysctl-name-prefix "kern.proc.pgrp.")
  (sysctl-name-prefix "kern.proc.pid.")
  (sysctl-name-prefix "net.routetable."))
; a CPU-type query that the kernel counts as a write
(allow sysctl-write
  (sysctl-name "kern.grade_cputype"))
(allow iokit-open
  (iokit-registry-entry-class "RootDomainUserClient"))
; user information lookups
(allow mach-lookup
  (global-name "com.apple.system.opendirectoryd.libinfo"))
; semaphores of multiprocessing code
(allow ipc-posix-sem)
; registration of OpenMP runtimes
(allow ipc-posix-shm-read-data ipc-posix-shm-write-create ipc-posix-shm-write-unlink
  (ipc-posix-name-regex #"^/__KMP_REGISTERED_LIB_[0-9]+$"))
(allow mach-lookup
  (global-name "com.apple.PowerManagement.control"))
; pseudo-terminals
(allow pseudo-tty)
(allow file-read* file-write* file-ioctl
  (literal "/dev/ptmx"))
(allow file-read* file-write*
  (require-all
    (regex #"^/dev/ttys[0-9]+")
    (extension "com.apple.sandbox.pty")))
; terminals opened before the sandbox took effect lack the extension; shells still detect them
(allow file-ioctl
  (regex #"^/dev/ttys[0-9]+"))
)SBPL";

const std::string_view SeatbeltPreferencesPolicy =
    R"SBPL(; preferences, which can expose data outside the readable roots: only with full-disk read
(allow ipc-posix-shm-read*
  (ipc-posix-name-prefix "apple.cfprefs."))
(allow mach-lookup
  (global-name "com.apple.cfprefsd.daemon")
  (global-name "com.apple.cfprefsd.agent")
  (local-name "com.apple.cfprefsd.agent"))
(allow user-preference-read)
)SBPL";

const std::string_view SeatbeltPlatformDefaultsPolicy = R"SBPL(; the platform's minimal defaults
(allow file-read* file-test-existence
  (subpath "/Library/Apple")
  (subpath "/Library/Filesystems/NetFSPlugins")
  (subpath "/Library/Preferences/Logging")
  (subpath "/private/var/db/DarwinDirectory/local/recordStore.data")
  (subpath "/private/var/db/timezone")
  (subpath "/usr/lib")
  (subpath "/usr/share")
  (subpath "/Library/Preferences")
  (subpath "/var/db")
  (subpath "/private/var/db"))
(allow file-map-executable
  (subpath "/Library/Apple/System/Library/Frameworks")
  (subpath "/Library/Apple/System/Library/PrivateFrameworks")
  (subpath "/Library/Apple/usr/lib")
  (subpath "/System/Library/Extensions")
  (subpath "/System/Library/Frameworks")
  (subpath "/System/Library/PrivateFrameworks")
  (subpath "/System/Library/SubFrameworks")
  (subpath "/System/iOSSupport/System/Library/Frameworks")
  (subpath "/System/iOSSupport/System/Library/PrivateFrameworks")
  (subpath "/System/iOSSupport/System/Library/SubFrameworks")
  (subpath "/usr/lib"))
(allow file-read* file-test-existence
  (subpath "/Library/Apple/System/Library/Frameworks")
  (subpath "/Library/Apple/System/Library/PrivateFrameworks")
  (subpath "/Library/Apple/usr/lib")
  (subpath "/System/Library/Frameworks")
  (subpath "/System/Library/PrivateFrameworks")
  (subpath "/System/Library/SubFrameworks")
  (subpath "/System/iOSSupport/System/Library/Frameworks")
  (subpath "/System/iOSSupport/System/Library/PrivateFrameworks")
  (subpath "/System/iOSSupport/System/Library/SubFrameworks")
  (subpath "/usr/lib"))
; guarded vnodes, and the container check
(allow system-mac-syscall
  (mac-policy-name "vnguard"))
(allow system-mac-syscall
  (require-all
    (mac-policy-name "Sandbox")
    (mac-syscall-number 67)))
; resolution of the system's links
(allow file-read-metadata file-test-existence
  (literal "/etc")
  (literal "/tmp")
  (literal "/var")
  (literal "/private/etc/localtime"))
(allow file-read-metadata file-test-existence
  (path-ancestors "/System/Volumes/Data/private"))
; the working directory can be queried
(allow file-read* file-test-existence
  (literal "/"))
(allow system-fsctl
  (fsctl-command FSIOC_CAS_BSDFLAGS))
(allow file-read* file-test-existence
  (literal "/dev/autofs_nowait")
  (literal "/dev/random")
  (literal "/dev/urandom")
  (literal "/private/etc/master.passwd")
  (literal "/private/etc/passwd")
  (literal "/private/etc/protocols")
  (literal "/private/etc/services"))
(allow file-read* file-test-existence file-write-data
  (literal "/dev/null")
  (literal "/dev/zero"))
(allow file-read-data file-test-existence file-write-data
  (subpath "/dev/fd"))
(allow file-read* file-test-existence file-write-data file-ioctl
  (literal "/dev/dtracehelper"))
(allow file-read*
  (subpath "/etc"))
(allow file-read*
  (subpath "/private/etc"))
(allow file-read* file-test-existence
  (literal "/System/Library/CoreServices")
  (literal "/System/Library/CoreServices/.SystemVersionPlatform.plist")
  (literal "/System/Library/CoreServices/SystemVersion.plist"))
(allow file-read-metadata
  (subpath "/var"))
(allow file-read-metadata
  (subpath "/private/var"))
(allow iokit-open
  (iokit-registry-entry-class "RootDomainUserClient"))
(allow mach-lookup
  (global-name "com.apple.system.opendirectoryd.libinfo"))
(allow mach-lookup
  (global-name "com.apple.analyticsd")
  (global-name "com.apple.analyticsd.messagetracer")
  (global-name "com.apple.appsleep")
  (global-name "com.apple.bsd.dirhelper")
  (global-name "com.apple.diagnosticd")
  (global-name "com.apple.dt.automationmode.reader")
  (global-name "com.apple.espd")
  (global-name "com.apple.logd")
  (global-name "com.apple.logd.events")
  (global-name "com.apple.runningboard")
  (global-name "com.apple.secinitd")
  (global-name "com.apple.system.DirectoryService.libinfo_v1")
  (global-name "com.apple.system.logger")
  (global-name "com.apple.system.notification_center")
  (global-name "com.apple.system.opendirectoryd.membership")
  (global-name "com.apple.trustd")
  (global-name "com.apple.trustd.agent")
  (global-name "com.apple.xpc.activity.unmanaged"))
; the system log socket
(allow network-outbound
  (literal "/private/var/run/syslog"))
(allow ipc-posix-shm-read*
  (ipc-posix-name "apple.shm.notification_center"))
(allow file-read*
  (literal "/private/var/db/eligibilityd/eligibility.plist"))
(allow mach-lookup
  (global-name "com.apple.audio.audiohald"))
(allow mach-lookup
  (global-name "com.apple.audio.AudioComponentRegistrar"))
(allow mach-lookup
  (global-name "com.apple.PowerManagement.control"))
; system programs
(allow file-read-data
  (subpath "/bin"))
(allow file-read-metadata
  (subpath "/bin"))
(allow file-read-data
  (subpath "/sbin"))
(allow file-read-metadata
  (subpath "/sbin"))
(allow file-read-data
  (subpath "/usr/bin"))
(allow file-read-metadata
  (subpath "/usr/bin"))
(allow file-read-data
  (subpath "/usr/sbin"))
(allow file-read-metadata
  (subpath "/usr/sbin"))
(allow file-read-data
  (subpath "/usr/libexec"))
(allow file-read-metadata
  (subpath "/usr/libexec"))
(allow file-read*
  (subpath "/Library/Preferences"))
(allow file-read*
  (subpath "/opt/homebrew/lib"))
(allow file-read*
  (subpath "/usr/local/lib"))
; the standard descriptors and devices
(allow file-read*
  (regex "^/dev/fd/(0|1|2)$"))
(allow file-write*
  (regex "^/dev/fd/(1|2)$"))
(allow file-read* file-write*
  (literal "/dev/null"))
(allow file-read* file-write*
  (literal "/dev/tty"))
(allow file-read-metadata
  (literal "/dev"))
(allow file-read-metadata
  (regex "^/dev/.*$"))
(allow file-read-metadata
  (literal "/dev/stdin"))
(allow file-read-metadata
  (literal "/dev/stdout"))
(allow file-read-metadata
  (literal "/dev/stderr"))
(allow file-read-metadata
  (regex "^/dev/tty[^/]*$"))
(allow file-read-metadata
  (regex "^/dev/pty[^/]*$"))
(allow file-read* file-write*
  (regex "^/dev/ttys[0-9]+$"))
(allow file-read* file-write*
  (literal "/dev/ptmx"))
(allow file-ioctl
  (regex "^/dev/ttys[0-9]+$"))
(allow file-read-metadata
  (literal "/System/Volumes")
  (vnode-type DIRECTORY))
(allow file-read-metadata
  (literal "/System/Volumes/Data")
  (vnode-type DIRECTORY))
(allow file-read-metadata
  (literal "/System/Volumes/Data/Users")
  (vnode-type DIRECTORY))
; sandbox extensions handed to the process
(allow file-read*
  (extension "com.apple.app-sandbox.read"))
(allow file-read* file-write*
  (extension "com.apple.app-sandbox.read-write"))
)SBPL";

const std::string_view SeatbeltTemporaryDirectoriesPolicy = R"SBPL(
; applications and the shared temporary directories
(allow file-read*
  (subpath "/Applications"))
(allow file-read* file-test-existence file-write*
  (subpath "/tmp"))
(allow file-read* file-write*
  (subpath "/private/tmp"))
(allow file-read* file-write*
  (subpath "/var/tmp"))
(allow file-read* file-write*
  (subpath "/private/var/tmp"))
)SBPL";

const std::string_view SeatbeltNetworkRules = R"SBPL(; the system socket of network configuration lookups
(allow system-socket
  (require-all
    (socket-domain AF_SYSTEM)
    (socket-protocol 2)))
; user directories, certificate trust and revocation, network and DNS configuration
(allow mach-lookup
  (global-name "com.apple.bsd.dirhelper")
  (global-name "com.apple.system.opendirectoryd.membership")
  (global-name "com.apple.SecurityServer")
  (global-name "com.apple.networkd")
  (global-name "com.apple.ocspd")
  (global-name "com.apple.trustd.agent")
  (global-name "com.apple.SystemConfiguration.DNSConfiguration")
  (global-name "com.apple.SystemConfiguration.configd"))
; the routing table
(allow sysctl-read
  (sysctl-name-regex #"^net.routetable"))
)SBPL";

}  // namespace adk::sandbox::seatbelt
