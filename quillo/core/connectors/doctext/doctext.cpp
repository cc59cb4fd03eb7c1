#include "quillo/core/connectors/doctext/doctext.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "adk/sandbox/pty/spawner.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/shared_library.h"
#include "base/strings.h"
#include "quillo/core/connectors/doctext/native_library.h"

#ifndef QUILLO_MACLOCAL_NATIVE_LIBRARY
#define QUILLO_MACLOCAL_NATIVE_LIBRARY "libquillo_maclocal_native.so"
#endif

namespace quillo::core::connectors::doctext {

const base::Error ErrRefused = base::New("document refused");
const base::Error ErrTooLarge = base::New("document text too large");
const base::Error ErrReaderFailed = base::New("document reader failed");
const base::Error ErrUnconfined = base::New("document reader unconfined");

namespace {

// What of a refusal's reason is kept: the reader writes a line, not a document.
constexpr size_t kMaxReasonBytes = 512;

// openNativeLibrary opens the native library of this build; never closed: its static state lives
// until the process ends.
base::Result<const internal::NativeLibrary*> openNativeLibrary() {
  return base::OpenTable<internal::NativeLibrary>("native library", QUILLO_MACLOCAL_NATIVE_LIBRARY,
                                                  internal::kNativeLibraryEntry, internal::kNativeLibraryABI);
}

base::Result<std::string> readerProgram(const Options& opts) {
  if (!opts.Program.empty()) return opts.Program;
  auto found = base::fs::ProgramBeside(ReaderProgram);
  if (!found) return std::unexpected(base::Errorf("the document reader %w", found.error()));
  return found;
}

// documentFile is the document in memory, as the child's descriptor 3: the reader gets the bytes
// the server read, never a path to open.
base::Result<int> documentFile(std::string_view document) {
  return base::MemoryFile("quillo-document", document);
}

// readerEnvironment is all of the server's environment the reader gets: where programs are (catdoc)
// and the locale, and the sanitizers' settings in a build with them. None of the server's
// credentials is handed to a process that parses outside input.
std::map<std::string, std::string> readerEnvironment() {
  std::map<std::string, std::string> env;
  for (const char* name :
       {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// howItEnded words the end of a reader that gave no text.
std::string howItEnded(int status) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return "the CPU time limit was reached";
  return adk::sandbox::pty::ExitError(status).Text();
}

std::string kindName(Kind k) {
  switch (k) {
    case Kind::PDF:
      return "pdf";
    case Kind::WordXML:
      return "docx";
    case Kind::RTF:
      return "rtf";
    case Kind::Word97:
      return "doc";
  }
  return "";
}

template <class T>
bool parseNumber(const std::string& s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

base::Result<const internal::NativeLibrary*> NativeLibraryTable() {
  static std::once_flag once;
  static base::Result<const internal::NativeLibrary*> lib = std::unexpected(base::New("unset"));
  std::call_once(once, [] { lib = openNativeLibrary(); });
  return lib;
}

base::Result<std::string> Extract(const base::Context& ctx, Kind kind, std::string_view document,
                                  const Options& opts) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  auto program = readerProgram(opts);
  if (!program) return std::unexpected(program.error());
  auto mem = documentFile(document);
  if (!mem) return std::unexpected(base::Errorf("hand the document to its reader: %w", mem.error()));
  auto child =
      adk::sandbox::pty::Spawn({.Program = *program,
                                .Args = reader::Args(kind, opts.Limits, static_cast<int>(::getpid())),
                                .Cwd = "/",
                                .Env = readerEnvironment(),
                                .StderrTo = adk::sandbox::pty::SpawnRequest::ErrorStream::Null,
                                .ExtraFiles = {*mem}});
  ::close(*mem);
  if (!child) return std::unexpected(base::Errorf("start the document reader: %w", child.error()));
  auto& p = **child;
  // A call that ends stops the reader: the child is killed and its output ends.
  auto stop = base::AfterFunc(ctx, [&p] { (void)p.Kill(); });
  auto out = base::ReadAll(*p.Stdout, opts.Limits.OutputBytes);
  const bool tooLarge = out && out->size() > opts.Limits.OutputBytes;
  if (!out || tooLarge) (void)p.Kill();
  (void)p.CloseStreams();
  base::Error waited = p.Wait(ctx);
  stop.Cancel();
  if (auto err = ctx.Err()) {
    (void)p.Kill();                  // the call has ended: so does the child
    (void)p.Wait(base::Detached());  // reaped, so that none is left behind
    return std::unexpected(err);
  }
  if (tooLarge)
    return std::unexpected(base::Errorf("%w: more than %d bytes", ErrTooLarge, opts.Limits.OutputBytes));
  if (!out) return std::unexpected(base::Errorf("read the document reader's output: %w", out.error()));
  if (!waited) return std::move(*out);
  const auto* exit = base::As<adk::sandbox::pty::ExitError>(waited);
  if (!exit) return std::unexpected(base::Errorf("%w: %w", ErrReaderFailed, waited));
  const int status = exit->WaitStatus();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto reason = [&] {
    std::string r(base::TrimSpace(std::string_view(*out).substr(0, kMaxReasonBytes)));
    return r.empty() ? howItEnded(status) : r;
  };
  if (code == reader::kExitUnconfined) return std::unexpected(base::Wrap(reason(), {ErrUnconfined}));
  // The reader refuses with its own status; catdoc, which reads a Word 97 document, with any (the
  // reader started here never has a wrong command line: a status of catdoc's is never taken for one).
  const bool refused =
      code == reader::kExitRefused || (kind == Kind::Word97 && code >= 0 && code != reader::kExitOrphaned);
  if (refused) return std::unexpected(base::Errorf("%w: %s", ErrRefused, reason()));
  return std::unexpected(base::Errorf("%w: %s", ErrReaderFailed, howItEnded(status)));
}

namespace reader {

std::vector<std::string> Args(Kind kind, const ReaderLimits& limits, int parentPID) {
  return {kindName(kind), std::to_string(limits.AddressSpaceBytes), std::to_string(limits.CPUSeconds),
          std::to_string(parentPID)};
}

std::optional<Request> ParseArgs(const std::vector<std::string>& args) {
  if (args.size() != 4) return std::nullopt;
  Request r;
  bool known = false;
  for (Kind k : {Kind::PDF, Kind::WordXML, Kind::RTF, Kind::Word97}) {
    if (args[0] == kindName(k)) {
      r.Document = k;
      known = true;
    }
  }
  if (!known || !parseNumber(args[1], r.Limits.AddressSpaceBytes) ||
      !parseNumber(args[2], r.Limits.CPUSeconds) || !parseNumber(args[3], r.ParentPID) ||
      r.Limits.CPUSeconds <= 0 || r.ParentPID <= 0) {
    return std::nullopt;
  }
  return r;
}

base::Error Read(const base::Context& ctx, Kind kind, std::string_view document,
                 const std::function<bool(std::string_view text)>& out) {
  if (kind == Kind::Word97) return base::New("a Word 97 document is read by catdoc");
  if (kind == Kind::RTF) {
    auto text = RTFText(ctx, document);
    if (!text) return text.error();
    (void)out(*text);
    return {};
  }
  auto lib = NativeLibraryTable();
  if (!lib) return lib.error();
  if (kind == Kind::WordXML) {
    std::string text;
    if (std::string why = (*lib)->WordXMLText(document, &text); !why.empty()) return base::New(why);
    (void)out(text);
    return {};
  }
  bool first = true;
  const std::string why = (*lib)->PDFPages(document, [&](std::string_view page) {
    if (!first && !out("\n")) return false;
    first = false;
    return out(page);
  });
  if (!why.empty()) return base::New(why);
  return {};
}

}  // namespace reader

}  // namespace quillo::core::connectors::doctext
