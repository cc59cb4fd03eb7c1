#include "nex/fulllink/internal/stacktrace/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "nex/fulllink/internal/buffer/buffer.h"

namespace nex::fulllink::internal::stacktrace {
namespace {

constexpr int kMaxFrames = 3;
constexpr int kMaxCapture = 64;

void appendFrame(buffer::Buffer& b, const void* pc) {
  Dl_info info{};
  // The return address points after the call; look up the byte before it.
  if (!dladdr(static_cast<const char*>(pc) - 1, &info) || !info.dli_sname) {
    b.AppendString("unknown\tunknown:0\n");
    return;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  b.AppendString(status == 0 && demangled ? demangled : info.dli_sname);
  std::free(demangled);
  b.AppendByte('\t');
  b.AppendString(info.dli_fname ? info.dli_fname : "unknown");
  b.AppendString(":0\n");
}

}  // namespace

std::string ShortCaller(const char* file, unsigned line) {
  std::string_view f(file ? file : "");
  size_t last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  std::string out(f);
  out.push_back(':');
  out += std::to_string(line);
  return out;
}

[[gnu::noinline]] CallerAndStack GetCallerAndStack(const std::source_location& loc, const void* callerPC,
                                                   int skip, bool wantCaller, bool wantStack) {
  CallerAndStack out;
  if (wantCaller) out.caller = ShortCaller(loc.file_name(), loc.line());
  if (!wantStack) return out;
  buffer::Buffer* b = buffer::GetSmall();
  b->AppendString(loc.function_name());
  b->AppendByte('\t');
  b->AppendString(loc.file_name());
  b->AppendByte(':');
  b->AppendString(std::to_string(loc.line()));
  b->AppendByte('\n');
  std::array<void*, kMaxCapture> pcs;
  const int n = backtrace(pcs.data(), kMaxCapture);
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (pcs[i] == callerPC) {
      at = i;
      break;
    }
  }
  if (at >= 0) {
    int frames = 1;
    for (int i = at + 1 + std::max(skip, 0); i < n && frames < kMaxFrames; ++i, ++frames)
      appendFrame(*b, pcs[i]);
  }
  out.stack = b->String();
  b->Free();
  return out;
}

}  // namespace nex::fulllink::internal::stacktrace
