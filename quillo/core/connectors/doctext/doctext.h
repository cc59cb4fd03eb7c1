// The text of documents a tool reads from the user's disk (PDF, Word XML, RTF, Word 97). They are
// outside input: a file may be truncated, malformed or made to exhaust its reader. So they are
// never parsed in the server's process: Extract hands the document to a child on a descriptor, the
// reader program built beside the server's (quillo-document-reader), which sets its own limits of
// address space and CPU time, dies with the thread that started it, gets none of the server's
// environment but the program path and the locale, confines itself before it reads (confine.h:
// namespaces of its own, no file system but its program and libraries, a system call filter), and
// gives its text on its output, of which at most the limits' OutputBytes are taken. A document that crashes
// or exhausts the reader ends that child and the call with an error; the server goes on.
//
//   auto text = doctext::Extract(ctx, doctext::Kind::PDF, bytes);
//   if (!text && base::Is(text.error(), doctext::ErrRefused)) ...   // not a readable PDF
//
// The PDF and Word XML readers are the native library (native_library.h), which the child opens;
// RTF is read by a reader of our own; a Word 97 document is read by catdoc, which the child becomes
// once its limits are set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillo::core::connectors::doctext {

namespace internal {
struct NativeLibrary;
}

enum class Kind { PDF, WordXML, RTF, Word97 };

struct ReaderLimits {
  uint64_t AddressSpaceBytes = uint64_t(2) << 30;
  int CPUSeconds = 60;
  size_t OutputBytes = size_t(16) << 20;
};

struct Options {
  // Program is the reader program; empty: ReaderProgram in the running program's folder, else in
  // the "bin" folder beside that folder (where the build puts it for tests and benchmarks).
  std::string Program;
  ReaderLimits Limits;
};

inline constexpr std::string_view ReaderProgram = "quillo-document-reader";

// The ends of an extraction that gave no text, each wrapped with its detail: the reader refused the
// document (the detail is its reason), the text passed Limits.OutputBytes, or the reader ended
// otherwise (a limit reached, a crash: the detail says which).
extern const base::Error ErrRefused;
extern const base::Error ErrTooLarge;
extern const base::Error ErrReaderFailed;
// ErrUnconfined: the reader could not confine itself (no user namespace, a refused filter) and read
// nothing; the error's text is the reader's cause ("cannot confine the reader: ..."), the document is
// not at fault.
extern const base::Error ErrUnconfined;

// Extract reads the text of document in a reader child. A call whose context ends kills the child.
base::Result<std::string> Extract(const base::Context& ctx, Kind kind, std::string_view document,
                                  const Options& opts = {});

// NativeLibraryTable is the native library, opened on first use: in the reader child for documents,
// in the server for the calendar's recurrence rules. An error to open it stays for the process.
base::Result<const internal::NativeLibrary*> NativeLibraryTable();

// RTFText is the text of an RTF document.
base::Result<std::string> RTFText(const base::Context& ctx, std::string_view data);

// The reader program's side (quillo/cmd/quillo-document-reader).
namespace reader {

// Args are the reader's arguments: the kind, the limits and the pid of the parent it dies with.
std::vector<std::string> Args(Kind kind, const ReaderLimits& limits, int parentPID);
struct Request {
  Kind Document = Kind::PDF;
  ReaderLimits Limits;
  int ParentPID = 0;
};
std::optional<Request> ParseArgs(const std::vector<std::string>& args);

// The reader's exit statuses: the text was written; the arguments were wrong; the document was
// refused (its reason written instead); the parent had ended already, or was another; the reader
// could not confine itself and read nothing (its reason written).
inline constexpr int kExitText = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRefused = 3;
inline constexpr int kExitOrphaned = 70;
inline constexpr int kExitUnconfined = 71;

// Read reads a document in this process, as the reader does once it is confined, handing its
// text to out piece by piece (a PDF a page at a time, pages joined by a line feed) until out
// answers false; the error is the reason it was refused (Word 97 documents are not read here).
base::Error Read(const base::Context& ctx, Kind kind, std::string_view document,
                 const std::function<bool(std::string_view text)>& out);

}  // namespace reader

}  // namespace quillo::core::connectors::doctext
