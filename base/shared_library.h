// SharedLibrary is a shared library opened at run time, when what it serves is first used, so that
// a start of the program that never uses it never maps it and the libraries it loads: most of a
// start is the dynamic loader mapping and relocating libraries. It is opened with local symbols
// (they interpose on nothing) and never closed, as what it handed out may live until the process
// ends. Callers keep what they opened once per process:
//
//   static const auto lib = base::SharedLibrary::Open("text drawing", {"libfreetype.so.6"});
//   if (!lib) return std::unexpected(lib.error());  // "text drawing: libfreetype.so.6 not found (...)"
//   auto init = lib->Function<int (*)(void**)>("FT_Init_FreeType");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"

namespace base {

class SharedLibrary {
 public:
  // Open opens the first of candidates that loads: a path with a slash when its file exists, a bare
  // name (a soname) through the loader's search path. what names the feature in the error, which
  // gives the first candidate's name and the loader's reason for each candidate tried.
  static Result<SharedLibrary> Open(std::string_view what, const std::vector<std::string>& candidates);
  // OfThisBuild are the candidates of a shared library of this build: the lib folder beside the
  // program's own folder (bin/quillo -> lib/), where the build puts them for every program, test
  // and benchmark, then the loader's search path.
  static std::vector<std::string> OfThisBuild(std::string_view fileName);

  // Symbol is the address of the library's symbol of that name (its dependencies' too), null when
  // there is none.
  void* Symbol(const char* name) const;
  template <class Fn>
  Fn Function(const char* name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  // Path is the candidate that was opened.
  const std::string& Path() const { return path_; }

 private:
  SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_ = nullptr;
  std::string path_;
};

// OpenTable opens a library of this build (OfThisBuild) and takes the table its entry function
// answers, `const Table* entry()`, refusing a table whose ABI member is not abi: a library of
// another build.
template <class Table>
Result<const Table*> OpenTable(std::string_view what, std::string_view fileName, const char* entry, int abi) {
  auto lib = SharedLibrary::Open(what, SharedLibrary::OfThisBuild(fileName));
  if (!lib) return std::unexpected(lib.error());
  auto fn = lib->Function<const Table* (*)()>(entry);
  const Table* table = fn ? fn() : nullptr;
  if (!table || table->ABI != abi) return std::unexpected(Errorf("%s: %s is of another build", what, lib->Path()));
  return table;
}

}  // namespace base
