// The caller and a short stack of the code that logged a record.
#pragma once

#include <source_location>
#include <string>

namespace nex::fulllink::internal::stacktrace {

struct CallerAndStack {
  std::string caller;  // "dir/file.cpp:line"
  std::string stack;   // up to 3 lines: function, tab, file:line
};

// ShortCaller cuts a path to its last directory and file name, then ":" and the line.
std::string ShortCaller(const char* file, unsigned line);

// GetCallerAndStack describes the logging call at loc. callerPC is a return address inside the
// calling function (it anchors the outer frames of the stack); skip moves those frames outward.
// Frames beyond the first are named from the symbol table: a frame without a symbol is
// "unknown\tunknown:0", one with a symbol carries its module path and line 0.
CallerAndStack GetCallerAndStack(const std::source_location& loc, const void* callerPC, int skip,
                                 bool wantCaller, bool wantStack);

}  // namespace nex::fulllink::internal::stacktrace
