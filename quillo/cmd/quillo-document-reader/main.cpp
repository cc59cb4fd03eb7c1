// quillo-document-reader: reads the text of one document for the server (doctext.h), in a process
// of its own so that a hostile document ends this process and never the server's.
//
//   quillo-document-reader <pdf|docx|rtf|doc> <address-space-bytes> <cpu-seconds> <parent-pid>
//
// The document is on descriptor 3; the text goes to standard output (status 0), or the reason the
// document was refused (status 3). The limits are set before the document is looked at: CPU time,
// address space (not in a build with AddressSanitizer, whose shadow memory alone passes any
// such limit; catdoc, which reads a Word 97 document, always has it), no files written, no core
// dumps. The process dies with the thread of its parent that started it. Then the libraries that
// read the document are loaded and the reader confines itself (confine.h): what reads the document
// is a process in namespaces of its own, which sees its program, its libraries and their data
// files alone, read-only, and may make no system call but those reading needs. A reader that
// cannot be confined reads nothing (status 71, the reason written).
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/pty/spawner.h"
#include "base/context.h"
#include "base/io.h"
#include "quillo/core/connectors/doctext/confine.h"
#include "quillo/core/connectors/doctext/doctext.h"

namespace {

namespace doctext = quillo::core::connectors::doctext;
namespace reader = doctext::reader;

void setLimit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit l{.rlim_cur = soft, .rlim_max = hard};
  (void)::setrlimit(resource, &l);
}

bool writeAll(int fd, std::string_view data) { return !base::WriteFull(fd, data); }

int refuse(std::string_view reason) {
  (void)writeAll(STDOUT_FILENO, reason);
  return doctext::reader::kExitRefused;
}

// readConfined reads the document on descriptor 3 in the confined process: catdoc, started on it
// as its input, or the readers of this program.
int readConfined(const doctext::reader::Request& req, const reader::Confinement& confinement) {
  if (req.Document == doctext::Kind::Word97) {
    if (::dup2(3, STDIN_FILENO) < 0) return refuse(std::string("catdoc: ") + std::strerror(errno));
    ::close(3);
    const auto space = static_cast<rlim_t>(req.Limits.AddressSpaceBytes);
    setLimit(RLIMIT_AS, space, space);
    char program[] = "catdoc", decode[] = "-d", utf8[] = "utf-8", wide[] = "-w";
    char* args[] = {program, decode, utf8, wide, nullptr};
    ::execve(confinement.Exec.c_str(), args, environ);
    return refuse(std::string("catdoc: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(3, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("the document is not a file");
  std::string_view document;
  if (st.st_size > 0) {
    void* mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, 3, 0);
    if (mapped == MAP_FAILED) return refuse(std::string("map the document: ") + std::strerror(errno));
    document = std::string_view(static_cast<const char*>(mapped), static_cast<size_t>(st.st_size));
  }
  // The text goes out as it is read: a document of more text than the server takes is stopped
  // there, and no more than a page of it is held here.
  bool written = true;
  base::Error refused =
      doctext::reader::Read(base::Context::Background(), req.Document, document,
                            [&](std::string_view text) { return written = writeAll(STDOUT_FILENO, text); });
  if (refused) return refuse(refused.Text());
  return written ? doctext::reader::kExitText : 1;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr std::string_view usage =
      "usage: quillo-document-reader <pdf|docx|rtf|doc> <address-space-bytes> <cpu-seconds> <parent-pid>\n"
      "\n"
      "Reads the text of the document on descriptor 3 for quillo: quillo starts it for each document\n"
      "it reads (the last argument is quillo's process id); it is not run by hand. The text goes to\n"
      "standard output (status 0), the reason a document was refused too (status 3). A wrong command\n"
      "line ends with status 2, a reader started by another parent with 70, one that cannot confine\n"
      "itself with 71.\n";
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    (void)writeAll(STDOUT_FILENO, usage);
    return 0;
  }
  auto req = doctext::reader::ParseArgs(args);
  if (!req) {
    (void)writeAll(STDERR_FILENO, "quillo-document-reader: it takes a document kind and three numbers\n");
    (void)writeAll(STDERR_FILENO, usage);
    return doctext::reader::kExitUsage;
  }
  // Ended with the parent; a parent that ended before the signal was asked for is seen here, and
  // so is one that is not the process that started it (a hand's).
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (const pid_t parent = ::getppid(); parent != req->ParentPID) {
    (void)writeAll(STDERR_FILENO, "quillo-document-reader: started by process " + std::to_string(parent) +
                                      ", not by the process its last argument names (" +
                                      std::to_string(req->ParentPID) +
                                      "): quillo starts it for each document it reads (see --help)\n");
    return doctext::reader::kExitOrphaned;
  }

  // SIGXCPU at the soft CPU limit, SIGKILL a second later should it be caught.
  const auto cpu = static_cast<rlim_t>(req->Limits.CPUSeconds);
  setLimit(RLIMIT_CPU, cpu, cpu + 1);
  setLimit(RLIMIT_FSIZE, 0, 0);
  setLimit(RLIMIT_CORE, 0, 0);
  reader::Confinement confinement;
  if (req->Document == doctext::Kind::Word97) {
    auto catdoc = adk::sandbox::pty::LookPath("catdoc");
    if (!catdoc) return refuse("catdoc: " + catdoc.error().Text());
    // catdoc, its loader and libraries (those of this program), its settings and character sets.
    confinement.Exec = *catdoc;
    confinement.ReadOnly = reader::LoadedFiles();
    for (std::string path : {confinement.Exec, reader::ProgramInterpreter(), std::string("/etc/ld.so.cache"),
                             std::string("/etc/catdocrc"), std::string("/usr/share/catdoc")}) {
      confinement.ReadOnly.push_back(std::move(path));
    }
  } else {
#if !defined(__SANITIZE_ADDRESS__)
    const auto space = static_cast<rlim_t>(req->Limits.AddressSpaceBytes);
    setLimit(RLIMIT_AS, space, space);
#endif
    // The native library and all it needs are loaded before the file system goes; the PDF
    // reader's character maps it reads as a document names them.
    if (req->Document != doctext::Kind::RTF) {
      if (auto lib = doctext::NativeLibraryTable(); !lib) return refuse(lib.error().Text());
    }
    confinement.ReadOnly = reader::LoadedFiles();
    if (req->Document == doctext::Kind::PDF) confinement.ReadOnly.emplace_back("/usr/share/poppler");
  }
  if (base::Error err = reader::Confine(confinement)) {
    (void)writeAll(STDOUT_FILENO, "cannot confine the reader: " + err.Text());
    return doctext::reader::kExitUnconfined;
  }
  // Confined from here on; the end is _exit, as the filter allows no more than that.
  ::_exit(readConfined(*req, confinement));
}
