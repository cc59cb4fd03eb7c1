#include "quillo/cmd/quillo/run.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "adk/extagent/prompt/template.h"
#include "adk/quillo-harness/agents/quilloperch/logging.h"
#include "adk/quillo-harness/agents/quilloperch/prompt/prompt.h"
#include "adk/sandbox/landlock/landlock.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/url.h"
#include "nex/fulllink/log/log.h"
#include "quillo/core/applog/applog.h"
#include "quillo/core/connectors/maclocal/maclocal.h"
#include "quillo/core/runs/descriptors.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/internal/cmdline/flags.h"
#include "quillo/internal/cmdline/std_streams.h"
#include "quillo/internal/cmdline/stop_signals.h"
#include "quillo/internal/configsource/configsource.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/internal/entry_point/entry_point.h"
#include "quillo/internal/outbound/outbound.h"
#include "quillo/internal/servercmd/servercmd.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::cmd::quillo {

namespace core = ::quillo::core;
namespace diagnosticlog = ::quillo::internal::diagnosticlog;
namespace logs = ::rer_over::pkg::logs;
namespace httpclient = ::rer_over::pkg::httpclient::core;

namespace {

void writeAll(int fd, std::string_view data) {
  (void)internal::cmdline::WriteAll(fd, data);  // nothing is left to tell about a failed write
}

Sink fdSink(int fd) {
  return [fd](std::string_view text) { writeAll(fd, text); };
}

// scopeExit runs a function when the scope ends, whatever the path.
class scopeExit {
 public:
  explicit scopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~scopeExit() {
    if (fn_) fn_();
  }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

namespace {

// registerFlags declares the command line's flags on fs, bound to o.
void registerFlags(internal::cmdline::FlagSet& fs, options& o) {
  fs.BoolVar(&o.stdio, "stdin", false, "Run JSON-RPC over stdin/stdout");
  fs.StringVar(&o.config, "config", "", "Path to config file");
  fs.StringVar(&o.authFile, "auth-file", "", "Path to auth file");
  fs.StringVar(&o.authStorage, "auth-storage", "file", "Credential storage: file or runtime");
  fs.StringVar(&o.dataDir, "data-dir", "", "Directory for local state");
  fs.StringVar(&o.hostOverridesSource, "host-overrides-source", "",
               "Path or HTTP(S) URI of a hosts-format override source");
  fs.StringVar(&o.clientType, "client-type", std::string(internal::entry_point::DefaultClientType),
               "Client type used to select the AI Gateway identity");
  fs.StringVar(&o.businessType, "business-type", "2c", "Business type: 2c or 2b (fixed for this process)");
  fs.BoolVar(&o.version, "version", false, "Print artifact version and exit");
  fs.BoolVar(&o.macLocalAuthorize, "mac-local-authorize", false,
             "Desktop-only system authorization over stdin/stdout");
}

}  // namespace

std::string usage() {
  options o;
  internal::cmdline::FlagSet fs("quillo", nullptr);
  registerFlags(fs, o);
  return fs.Usage();
}

std::optional<options> parseOptions(const std::vector<std::string>& args, const Sink& errOut) {
  options o;
  // A request for help is an answer, not an error: its usage goes to standard output (run), so
  // only what a refused command line makes the flag set say goes to errOut.
  std::string said;
  internal::cmdline::FlagSet fs("quillo", [&said](std::string_view text) { said += text; });
  registerFlags(fs, o);
  if (base::Error err = fs.Parse(args)) {
    if (err == internal::cmdline::ErrHelp) return options{.help = true};
    errOut(said);
    return std::nullopt;
  }

  if (o.macLocalAuthorize && args.size() != 1) {
    errOut("quillo: --mac-local-authorize must be used alone\n");
    return std::nullopt;
  }
  if (o.businessType != "2c" && o.businessType != "2b") {
    errOut(base::Sprintf("quillo: invalid --business-type %q: must be 2c or 2b\n", o.businessType));
    return std::nullopt;
  }
  if (o.authStorage != "file" && o.authStorage != "runtime") {
    errOut(base::Sprintf("quillo: invalid --auth-storage %q: must be file or runtime\n", o.authStorage));
    return std::nullopt;
  }
  if (!fs.Args().empty()) {
    errOut(base::Sprintf("quillo: unexpected arguments: %v\n", fs.Args()));
    return std::nullopt;
  }
  return o;
}

namespace {

// originOf is an address's scheme and host ("https://backend.example:8443"); empty when it has none.
std::string originOf(std::string_view url) {
  auto u = base::ParseURL(base::TrimSpace(url));
  if (!u || u->host.empty()) return "";
  return base::ToLower(u->scheme) + "://" + base::ToLower(u->host);
}

}  // namespace

std::string addressSetting::Of(std::string_view url) const {
  if (!cfg) return "";
  const std::string origin = originOf(url);
  if (origin.empty()) return "";
  const core::Config defaults = core::DefaultConfig();
  std::string key;
  bool builtIn = false;
  if (origin == originOf(cfg->RuntimeAPI.BaseURL)) {
    key = "runtime_api.base_url";
    builtIn = cfg->RuntimeAPI.BaseURL == defaults.RuntimeAPI.BaseURL;
  } else if (origin == originOf(cfg->LLM.Backend.Endpoint)) {
    key = "llm.backend.endpoint";
    builtIn = cfg->LLM.Backend.Endpoint == defaults.LLM.Backend.Endpoint;
  } else {
    return "";
  }
  if (configMissing) return base::Sprintf("%s, the built-in default: %s is not there", key, configPath);
  if (builtIn) return base::Sprintf("%s, the built-in default, which %s does not change", key, configPath);
  return base::Sprintf("%s in %s", key, configPath);
}

std::string failedRequestContext(const base::Error& err, const addressSetting& settings) {
  const auto* failed = base::As<httpclient::URLError>(err);
  if (!failed) return "";
  // The address without its query or user: a credential may ride in either.
  std::string address = failed->URL;
  if (auto u = base::ParseURL(failed->URL)) address = base::RedactURL(std::move(*u));
  const std::string setting = settings.Of(failed->URL);
  return base::Sprintf("; tried %s %s%s: %s", base::ToUpper(failed->Op), address,
                       setting.empty() ? std::string() : " (" + setting + ")",
                       failed->Err ? failed->Err.Text() : std::string("no cause given"));
}

std::string appLogDir(const core::Config& cfg) {
  return base::fs::Join({core::ResolveLogDir(&cfg), core::applog::AppServerLogName});
}

void applyConfigLogLevel(const core::Config& cfg) {
  if (!cfg.LogLevel.empty()) logs::SetLevel(base::ToUpper(cfg.LogLevel));
}

// logConfigNotes says, once the log is set up, what the configuration's load noticed: a file named
// on the command line that is not there (the built-in defaults are taken, as for the default path),
// and each key that no setting declares (a misspelt one is otherwise ignored without a word).
void logConfigNotes(const core::ConfigNotes& notes, const std::string& path, bool explicitPath) {
  if (notes.Missing) {
    auto l = logs::WithFields(
        {"component", "startup", "operation", "config.load", "path", diagnosticlog::SafeValue(path)});
    if (explicitPath) {
      l->Warn("config file not found: using the built-in defaults");
    } else {
      l->Info("no config file: using the built-in defaults");
    }
  }
  std::set<std::string_view> seen;
  for (const auto& key : notes.UnknownKeys) {
    if (!seen.insert(key).second) continue;
    logs::WithFields({"component", "startup", "operation", "config.load", "path",
                      diagnosticlog::SafeValue(path), "key", diagnosticlog::SafeValue(key)})
        ->Warn("unknown config key ignored");
  }
}

std::vector<std::string> startupNotes(const startupFacts& f) {
  std::vector<std::string> out;
  if (f.logFile.empty()) {
    out.push_back("quillo: no log is written\n");
  } else {
    out.push_back(base::Sprintf("quillo: log: %s (a file a day)\n", f.logFile));
  }
  if (f.config.Missing && f.configExplicit)
    out.push_back(base::Sprintf("quillo: config file %s not found: using the built-in defaults\n", f.configPath));
  std::set<std::string_view> seen;
  for (const auto& key : f.config.UnknownKeys) {
    if (!seen.insert(key).second) continue;
    out.push_back(base::Sprintf("quillo: unknown config key %q ignored (%s)\n", key, f.configPath));
  }
  if (!f.memoryWritable) {
    out.push_back(base::Sprintf(
        "quillo: long-term memory is off: %s (the configuration file's folder, which holds each account's "
        "memory) is not writable\n",
        f.memoryDir));
  }
  if (!f.sandboxEnabled) {
    out.push_back("quillo: sandbox: off (sandbox.enabled is false): commands run directly on this machine\n");
  } else if (f.sandboxProgram.empty()) {
    out.push_back(
        "quillo: sandbox: unavailable: bwrap not found (install bubblewrap, or name it in "
        "sandbox.linux_sandbox_executable_path): commands ask for approval, Python cells are refused\n");
  } else if (f.networkNamespace) {
    out.push_back(base::Sprintf(
        "quillo: sandbox: commands get a network namespace of their own and reach the network through the "
        "server's proxy (%s)\n",
        std::string(f.networkNamespaceConfigured ? "sandbox.linux_network_namespace is true"
                                                 : "this kernel's Landlock has no scopes; they need Linux 6.12")));
  }
  return out;
}

namespace {

// writableFolder: the folder, or the nearest folder above it that exists (where it would be made),
// can be written by this process.
bool writableFolder(const std::string& dir) {
  std::string at = dir;
  while (!at.empty()) {
    if (::access(at.c_str(), F_OK) == 0) return ::access(at.c_str(), W_OK | X_OK) == 0;
    std::string up = base::fs::Dir(at);
    if (up == at) break;
    at = std::move(up);
  }
  return false;
}

// sandboxProgramOf is the bubblewrap program the sandbox would run: the configured one when it is
// executable, else bwrap on the PATH; empty when there is none.
std::string sandboxProgramOf(const core::Config& cfg) {
  std::string configured(base::TrimSpace(cfg.Sandbox.LinuxSandboxExecutablePath));
  if (!configured.empty()) return ::access(configured.c_str(), X_OK) == 0 ? configured : "";
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "", ":")) {
    if (dir.empty()) continue;
    std::string candidate = base::fs::Join({std::string(dir), "bwrap"});
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

void closeLogRuntime(core::applog::Runtime& rt, const Sink& errOut) {
  base::Error err = rt.Close();
  if (!err) return;
  logs::WithFields({"component", "shutdown", "operation", "logging.close", "error_kind",
                    diagnosticlog::ErrorKind(err), "err", diagnosticlog::SafeError(err)})
      ->Error("app-server log runtime close failed");
  errOut(base::Sprintf("quillo: close logs: %s\n", diagnosticlog::SafeError(err)));
}

std::optional<int> setOwnEnvironment(const std::vector<std::string>& args, const Sink& errOut) {
  auto opts = parseOptions(args, [](std::string_view) {});
  if (!opts || opts->help || opts->macLocalAuthorize || opts->version || !opts->stdio) return std::nullopt;
  // The server assembly reads both back, so the command line wins over the file's auth_file.
  if (!opts->authFile.empty()) {
    if (auto err = setEnv("QUILLO_AUTH_FILE", opts->authFile)) {
      errOut(base::Sprintf("quillo: set auth file: %v\n", err));
      return 1;
    }
  }
  if (auto err = setEnv("QUILLO_AUTH_STORAGE", opts->authStorage)) {
    errOut(base::Sprintf("quillo: set auth storage: %v\n", err));
    return 1;
  }
  return std::nullopt;
}

// raiseOpenFileLimit raises the soft limit of open files to the hard one, as servers do: the
// usual soft limit of a desktop's user (1,024) holds about a hundred turns at once, short of a
// burst of them. It says what the server then carries.
void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t before = lim.rlim_cur;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = before;
  }
  const int64_t turns = core::runs::TurnsAtOnce(static_cast<int64_t>(lim.rlim_cur));
  logs::WithFields({"component", "startup", "operation", "open_file_limit", "soft_before",
                    static_cast<int64_t>(before), "soft", static_cast<int64_t>(lim.rlim_cur), "hard",
                    static_cast<int64_t>(lim.rlim_max), "descriptors_per_turn",
                    core::runs::kDescriptorsPerTurn, "turns_at_once", turns})
      ->Info("open file limit");
}

int run(const base::Context& ctx, const std::vector<std::string>& args, IO io, const Serve& serve) {
  Sink errOut = fdSink(io.err);
  auto opts = parseOptions(args, errOut);
  if (!opts) return 2;

  if (opts->help) {
    writeAll(io.out, usage());
    return 0;
  }

  if (opts->macLocalAuthorize) {
    // The desktop client pipes its one request in; a person at a terminal is told what it reads
    // (anything else is answered with the refusal "原生授权请求不合法").
    if (::isatty(io.in)) {
      errOut("quillo: --mac-local-authorize reads one JSON request on standard input, "
             "{\"version\":1,\"method\":\"authorize\",\"connector_name\":\"apple_calendar\"}, "
             "and answers one line\n");
    }
    return core::connectors::maclocal::ServeAuthorization(ctx, io.in, io.out);
  }

  if (opts->version) {
    writeAll(io.out, internal::buildinfo::Current().String() + "\n");
    return 0;
  }

  if (!opts->stdio) {
    errOut("quillo: a transport is required; use --stdin\n");
    return 2;
  }
  // The prompt templates kept from the start must parse: a broken shipped set stops the server
  // here rather than in the middle of a run (a start that only answers --version parses none).
  adk::extagent::prompt::MustParseStartupTemplates();
  adk::quillo_harness::agents::quilloperch::prompt::MustParseLocalAgentsTemplates();

  std::string configPath = opts->config.empty() ? core::DefaultConfigPath() : opts->config;
  const bool dataDirExplicit = !opts->dataDir.empty();
  // A data folder named through a link is used by its real path (the default one is so named).
  std::string dataDir = dataDirExplicit ? base::fs::RealFolderOr(opts->dataDir) : core::DefaultDataDir();

  core::ConfigNotes configNotes;
  auto cfg = internal::servercmd::LoadConfig(configPath, &configNotes);
  if (!cfg) {
    errOut(base::Sprintf("quillo: load config: %v\n", cfg.error()));
    return 1;
  }
  // The service libraries read their settings from this source, installed before any asks.
  internal::configsource::Install(&*cfg);

  std::shared_ptr<core::applog::Runtime> logRuntime;
  bool logging = true;
  if (auto rt = core::applog::Configure(ctx, appLogDir(*cfg))) {
    logRuntime = *rt;
  } else {
    logging = false;
    errOut(base::Sprintf("quillo: configure logs: %s; disabling app-server logs\n",
                         diagnosticlog::SafeError(rt.error())));
    logRuntime = core::applog::ConfigureDiscard();
  }
  scopeExit closeLogs([&] { closeLogRuntime(*logRuntime, errOut); });

  applyConfigLogLevel(*cfg);
  // The agent harness sets the process's logs up too; set up already, it changes nothing.
  if (!cfg->LogDir.empty())
    adk::quillo_harness::agents::quilloperch::SetupLogging(ctx, core::ResolveLogDir(&*cfg), cfg->LogLevel);

  logConfigNotes(configNotes, configPath, !opts->config.empty());
  {
    // The same notes, and what the machine decides, go to standard error: a person at a terminal
    // reads there why the server does what it does.
    startupFacts facts{.logFile = logging ? logRuntime->CurrentPath() : "",
                       .configPath = configPath,
                       .configExplicit = !opts->config.empty(),
                       .config = configNotes};
    auto absConfig = base::fs::Abs(configPath);
    facts.memoryDir = base::fs::Dir(base::fs::Clean(absConfig ? *absConfig : configPath));
    facts.memoryWritable = writableFolder(facts.memoryDir);
    facts.sandboxEnabled = cfg->Sandbox.Enabled;
    if (facts.sandboxEnabled) {
      facts.sandboxProgram = sandboxProgramOf(*cfg);
      facts.networkNamespaceConfigured = cfg->Sandbox.LinuxNetworkNamespace;
      facts.networkNamespace = facts.networkNamespaceConfigured || !adk::sandbox::landlock::ScopesAvailable();
    }
    for (const auto& line : startupNotes(facts)) errOut(line);
  }
  logs::WithFields({"component", "startup", "operation", "app_server.start", "version",
                    diagnosticlog::SafeValue(internal::buildinfo::Version()), "transport", "stdio",
                    "auth_storage", diagnosticlog::SafeValue(opts->authStorage), "client_type",
                    diagnosticlog::SafeValue(opts->clientType), "data_dir_explicit", dataDirExplicit})
      ->Info("app-server starting");
  raiseOpenFileLimit();
  internal::outbound::SetSigner(internal::outbound::VELO2Signer());
  internal::outbound::ReportUnsigned();

  std::function<void()> brokerCleanup;
  if (auto cleanup = configureEmbeddedVELOCLIBroker(ctx, &*cfg, errOut)) {
    brokerCleanup = *cleanup;
  } else {
    errOut(base::Sprintf("quillo: embedded velocli broker disabled: %v\n", cleanup.error()));
  }
  // Declared after closeLogs, so it runs first.
  scopeExit stopBroker(brokerCleanup);

  base::Error err =
      serve(ctx, &*cfg, configPath, dataDir, opts->hostOverridesSource, opts->clientType, opts->businessType);
  if (!err) {
    logs::WithFields({"component", "shutdown", "operation", "app_server.stop", "reason", "stdio_completed"})
        ->Info("app-server stopped");
    return 0;
  }
  logs::WithFields({"component", "startup", "operation", "app_server.run", "stage", "serve_stdio",
                    "error_kind", diagnosticlog::ErrorKind(err), "err", diagnosticlog::SafeError(err)})
      ->Error("app-server stopped with error");
  errOut(base::Sprintf(
      "quillo: stdio: %v%s\n", err,
      failedRequestContext(err,
                           {.cfg = &*cfg, .configPath = configPath, .configMissing = configNotes.Missing})));
  return 1;
}

#ifdef __GLIBC__
// The allocator keeps a cache of freed blocks for every thread, up to seven of each size to 1 KiB.
// A long session's turns run on whichever pool thread is free, and the blocks each thread's cache
// holds pin the holes they sit in: over a thousand turns what the server kept resident grew by a
// quarter more than its live blocks did. Only blocks of 64 bytes or less are cached per thread here,
// the small ones a turn makes most of (other blocks go back to their arena at once). The dynamic
// loader reads the allocator's tunables as the program starts, so the server starts itself again,
// once, with its own added to any the user set; a user who chose the caches' size keeps theirs.
// kTunedMark carries the user's own setting to the second start ("=" and the value, or "-" for
// none), which gives the environment back as it was: what the server runs and hands its
// environment to never sees the server's own tunables.
constexpr const char* kTunedMark = "QUILLO_ALLOCATOR_TUNED";
constexpr std::string_view kOwnTunables = "glibc.malloc.tcache_max=64";

// restoreTunables gives GLIBC_TUNABLES back as mark names it; false for a mark not of this program.
bool restoreTunables(std::string_view mark) {
  if (mark == "-") return ::unsetenv("GLIBC_TUNABLES") == 0;
  if (mark.starts_with('=')) return ::setenv("GLIBC_TUNABLES", std::string(mark.substr(1)).c_str(), 1) == 0;
  return false;
}

// startedFromItsOwnFile: /proc/self/exe is the file this program's code was mapped from. It is
// not where a loader was told to run the program (`ld.so quillo ...`, as some bundles start their
// programs): /proc/self/exe is the loader then, which would take the program's arguments for its
// own. The two are compared by the names the kernel gives them.
bool startedFromItsOwnFile() {
  auto exe = base::fs::Readlink("/proc/self/exe");
  auto maps = base::fs::ReadFile("/proc/self/maps");
  if (!exe || !maps) return false;
  const auto code = reinterpret_cast<uintptr_t>(&startedFromItsOwnFile);
  for (std::string_view line : base::Split(*maps, "\n")) {
    // start-end perms offset dev inode path
    const size_t dash = line.find('-'), space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) continue;
    uintptr_t start = 0, end = 0;
    if (std::from_chars(line.data(), line.data() + dash, start, 16).ec != std::errc() ||
        std::from_chars(line.data() + dash + 1, line.data() + space, end, 16).ec != std::errc() ||
        code < start || code >= end)
      continue;
    const size_t path = line.find('/');
    return path != std::string_view::npos && line.substr(path) == *exe;
  }
  return false;
}

// startAgainWithTunedAllocator execs the server anew with its tunables set, and returns only where
// it did not: the user chose the caches' size, the program was started through a loader, or the
// exec failed (the environment is then as it was). Called while the process has a single thread,
// before anything reads standard input.
void startAgainWithTunedAllocator(char** argv) {
  const char* current = std::getenv("GLIBC_TUNABLES");
  if (current && std::strstr(current, "glibc.malloc.tcache")) return;
  if (!startedFromItsOwnFile()) return;
  const std::string mark = current ? "=" + std::string(current) : "-";
  const std::string tunables = current && *current ? std::string(current) + ":" + std::string(kOwnTunables)
                                                   : std::string(kOwnTunables);
  if (::setenv(kTunedMark, mark.c_str(), 1) == 0 && ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) == 0)
    ::execv("/proc/self/exe", argv);
  (void)restoreTunables(mark);
  (void)::unsetenv(kTunedMark);
}
#endif

int Main(int argc, char** argv, const Serve& serve) {
#ifdef __GLIBC__
  // The second start of a server that tuned its allocator: the user's environment again.
  bool tuned = false;
  if (const char* mark = std::getenv(kTunedMark)) {
    tuned = restoreTunables(mark);
    (void)::unsetenv(kTunedMark);
  }
  // Eight allocator arenas at most (the default is eight per core): a burst of turns runs on
  // hundreds of threads, and with an arena for each what the sessions keep afterwards lies spread
  // thinly over all of them, whose pages then stay resident. Set while this is the only thread.
  (void)::mallopt(M_ARENA_MAX, 8);
  // Blocks of 128 KiB and more are mapped on their own, and given back when freed. The allocator
  // would otherwise raise that bound to the largest block freed so far: after one large request a
  // turn's lists of a long session (hundreds of KiB, made and dropped at every turn) come from the
  // arenas, and the holes they leave there keep pages resident. A bound the user set stays.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_") && !(tunables && std::strstr(tunables, "mmap_threshold")))
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // An arena grows by what a block needs and keeps no spare pages at its end (the default keeps
  // 128 KiB). A trim gives back the free pages inside every arena but the end of none other than
  // the first (those are only shrunk when a large block is freed next to their end), so each
  // arena a long session's threads use held that much more resident. Growing a page at a time
  // costs a few more system calls a turn.
  if (!std::getenv("MALLOC_TOP_PAD_") && !(tunables && std::strstr(tunables, "top_pad")))
    (void)::mallopt(M_TOP_PAD, 0);
#endif
  // SIGINT and SIGTERM are taken by one signal task with sigwait. They are blocked before any
  // other thread exists, so every thread inherits the mask and none is interrupted by them.
  const sigset_t stopSignals = internal::cmdline::BlockStopSignals();
  // A client that goes away must not kill the process on the next write to standard output: the
  // write fails instead, and the orderly shutdown runs.
  signal(SIGPIPE, SIG_IGN);
  // The variables the program sets for itself are set while it is still the only thread.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = setOwnEnvironment(args, fdSink(2))) return *code;
  // A command line that is only answered (--version, --help, a refused one) starts no logger and
  // no signal task: a client that asks the version at every launch pays for the answer alone.
  const auto quick = parseOptions(args, [](std::string_view) {});
  if (!quick || quick->help || quick->version) return run(base::Context::Background(), args, IO{}, serve);
#ifdef __GLIBC__
  if (!tuned && quick->stdio) startAgainWithTunedAllocator(argv);
#endif
  // The full-link logger's writer and its 10-second drop report start now, under the mask above.
  (void)nex::fulllink::log::Default();

  // The process's context: the signal task below cancels it; the loggers' day switches end with it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  rer_over::pkg::logs::Config logConfig = rer_over::pkg::logs::ConfigFromEnv();
  logConfig.Lifetime = ctx;
  rer_over::pkg::logs::MustSetup(std::move(logConfig));

  // The first stop signal cancels the run; later ones are absorbed.
  internal::cmdline::StopSignalTask signals(stopSignals, [cancel](int) { cancel(); });

  return run(ctx, args, IO{}, serve);
}

}  // namespace quillo::cmd::quillo
