// The shared libraries with thread-local data (a TLS segment) that a test's process maps. One that a
// program opens after its start keeps that data in blocks of the heap made per thread, whose bounds
// the leak checker's runtime takes from the 16 bytes before a block that starts 16 bytes into a page:
// under the checker's allocator those are a chunk's header, and its scan at exit faults on the range
// they make ("Tracer caught signal 11"). Mapped at the start, the data sits in each thread's static
// block, which the runtime knows. A build with the leak checker therefore links such libraries into
// the programs that open them; the tests check with these that nothing is left to open later:
//
//   const auto atStart = ThreadDataLibraries(child.Pid());
//   ...                                          // what makes the program open its libraries
//   EXPECT_EQ(ThreadDataOpenedSince(child.Pid(), atStart), std::vector<std::string>{});
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/e2e/child_process.h"

namespace tests::e2e {

namespace thread_data_internal {

// hasThreadData tells whether the ELF file at path has a TLS segment.
inline bool hasThreadData(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  Elf64_Ehdr eh;
  if (::pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0) {
    // The type is a header's first field (the resolver's header takes its name for a macro).
    for (size_t i = 0; i < eh.e_phnum && !found; ++i) {
      uint32_t type = 0;
      const auto from = static_cast<off_t>(eh.e_phoff + i * sizeof(Elf64_Phdr));
      if (::pread(fd, &type, sizeof type, from) != static_cast<ssize_t>(sizeof type)) break;
      found = type == PT_TLS;
    }
  }
  ::close(fd);
  return found;
}

// canonical is path with its links resolved (/lib/... and /usr/lib/... are one file), or path.
inline std::string canonical(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

}  // namespace thread_data_internal

// ThreadDataLibraries are the shared libraries with thread-local data that process pid maps, by
// their paths with links resolved.
inline std::set<std::string> ThreadDataLibraries(int pid) {
  std::set<std::string> out;
  auto maps = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return out;
  std::set<std::string> seen;
  for (const auto& line : Lines(*maps)) {
    const size_t at = line.find('/');
    if (at == std::string::npos || line.find(".so", at) == std::string::npos) continue;
    const std::string path = line.substr(at);
    if (!seen.insert(path).second) continue;
    if (thread_data_internal::hasThreadData(path)) out.insert(thread_data_internal::canonical(path));
  }
  return out;
}

// ThreadDataLinkedInto are the libraries with thread-local data that the loader maps for program
// before its code runs (the libraries it needs, as ldd lists them): for a program that opens its
// libraries before a test can look at it.
inline std::set<std::string> ThreadDataLinkedInto(const std::string& program) {
  ChildProcess listing(program, {}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  std::set<std::string> out;
  if (!listing.Started()) return out;
  // "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)", "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
  for (const auto& line : Lines(listing.Wait().out)) {
    const size_t arrow = line.find("=> ");
    const size_t at = line.find('/', arrow == std::string::npos ? 0 : arrow);
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at, line.find(" (", at) - at);
    if (thread_data_internal::hasThreadData(path)) out.insert(thread_data_internal::canonical(path));
  }
  return out;
}

// ThreadDataOpenedSince are the libraries with thread-local data that process pid maps now and that
// were not in before.
inline std::vector<std::string> ThreadDataOpenedSince(int pid, const std::set<std::string>& before) {
  std::vector<std::string> out;
  std::ranges::set_difference(ThreadDataLibraries(pid), before, std::back_inserter(out));
  return out;
}

}  // namespace tests::e2e
