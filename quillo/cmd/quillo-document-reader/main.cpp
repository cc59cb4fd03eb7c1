// quillo-document-reader: reads the text of one document for the server (doctext.h), in a process
// of its own so that a hostile document ends this process and never the server's.
//
//   quillo-document-reader <pdf|docx|rtf|doc> <address-space-bytes> <cpu-seconds> <parent-pid>
//
// The document is on descriptor 3; the text goes to standard output (status 0), or the reason the
// document was refused (status 2). The limits are set before the document is looked at: CPU time,
// address space (not in a build with AddressSanitizer, whose shadow memory alone passes any
// such limit; catdoc, which this program becomes for a Word 97 document, always has it), no files
// written, no core dumps. The process dies with the thread of its parent that started it.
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

#include "base/context.h"
#include "base/io.h"
#include "quillo/core/connectors/doctext/doctext.h"

namespace {

namespace doctext = quillo::core::connectors::doctext;

void setLimit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit l{.rlim_cur = soft, .rlim_max = hard};
  (void)::setrlimit(resource, &l);
}

bool writeAll(int fd, std::string_view data) { return !base::WriteFull(fd, data); }

int refuse(std::string_view reason) {
  (void)writeAll(STDOUT_FILENO, reason);
  return doctext::reader::kExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
  auto req = doctext::reader::ParseArgs(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (!req) {
    static constexpr std::string_view usage =
        "usage: quillo-document-reader <pdf|docx|rtf|doc> <address-space-bytes> <cpu-seconds> <parent-pid>\n";
    (void)writeAll(STDERR_FILENO, usage);
    return doctext::reader::kExitUsage;
  }
  // Ended with the parent; a parent that ended before the signal was asked for is seen here.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != req->ParentPID) return doctext::reader::kExitOrphaned;

  // SIGXCPU at the soft CPU limit, SIGKILL a second later should it be caught.
  const auto cpu = static_cast<rlim_t>(req->Limits.CPUSeconds);
  setLimit(RLIMIT_CPU, cpu, cpu + 1);
  setLimit(RLIMIT_FSIZE, 0, 0);
  setLimit(RLIMIT_CORE, 0, 0);
  const auto space = static_cast<rlim_t>(req->Limits.AddressSpaceBytes);

  if (req->Document == doctext::Kind::Word97) {
    setLimit(RLIMIT_AS, space, space);
    char program[] = "catdoc", decode[] = "-d", utf8[] = "utf-8", wide[] = "-w", input[] = "/dev/fd/3";
    char* args[] = {program, decode, utf8, wide, input, nullptr};
    ::execvp(program, args);
    return refuse(std::string("catdoc: ") + std::strerror(errno));
  }
#if !defined(__SANITIZE_ADDRESS__)
  setLimit(RLIMIT_AS, space, space);
#endif

  struct stat st {};
  if (::fstat(3, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("the document is not a file");
  std::string_view document;
  void* mapped = nullptr;
  if (st.st_size > 0) {
    mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, 3, 0);
    if (mapped == MAP_FAILED) return refuse(std::string("map the document: ") + std::strerror(errno));
    document = std::string_view(static_cast<const char*>(mapped), static_cast<size_t>(st.st_size));
  }
  // The text goes out as it is read: a document of more text than the server takes is stopped
  // there, and no more than a page of it is held here.
  bool written = true;
  base::Error refused =
      doctext::reader::Read(base::Context::Background(), req->Document, document,
                            [&](std::string_view text) { return written = writeAll(STDOUT_FILENO, text); });
  if (refused) return refuse(refused.Text());
  return written ? doctext::reader::kExitText : 1;
}
