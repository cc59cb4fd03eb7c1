// KLibrary's Windows branch under wine: UTF-8 folders (letters outside ASCII included), the DLL
// search folder while a DLL loads and after, and what opens nothing. Each check prints a line; the
// exit status is 1 when one failed.
//
//   klibrary_test.exe <folder of the test bridge>   (the folder in UTF-8, as the command line's)
#include <cstdio>
#include <string>
#include <vector>

#include "tallylite/common/klibrary/klibrary.h"
#include "windows_text.h"

using emberframeworkspace::KLibrary;
using wintest::Check;
using wintest::DllDirectory;

int main() {
  const std::vector<std::string> args = wintest::Arguments();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: klibrary_test.exe <folder of the test bridge>\n");
    return 2;
  }
  const std::string folder = args[1];

  // A search folder set before, with letters outside ASCII too.
  const std::wstring prior = L"C:\\windows\\temp\\\u00e4\u00f6\u4e2d";
  ::SetDllDirectoryW(prior.c_str());
  {
    KLibrary library("emberframework.dll");
    Check(library.resolve("createElectronFrameworkObject") == nullptr, "nothing resolves before load");
    Check(library.load(folder), "the bridge loads from a UTF-8 folder (" + folder + ")");
    Check(DllDirectory() == prior, "the search folder set before is back after the load");
    Check(library.resolve("createElectronFrameworkObject") != nullptr, "an export resolves");
    Check(library.resolve("noSuchFunction") == nullptr && library.resolve("") == nullptr &&
              library.resolve(nullptr) == nullptr,
          "a missing, empty or null name resolves to null");
    Check(library.load(folder) && library.resolve("createElectronFrameworkObject") != nullptr,
          "loading again replaces the library and still resolves");
  }
  struct Case {
    const char* what;
    std::string fileName;
    std::string folder;
  };
  const Case refused[] = {
      {"an empty file name", "", folder},
      {"a folder that does not hold the file", "emberframework.dll", folder + "\\missing"},
      {"an empty folder (the root of the drive)", "emberframework.dll", ""},
      {"a folder that is not UTF-8", "emberframework.dll", folder + "\xff"},
      {"a file name that is not UTF-8", "emberframework\xc3.dll", folder},
  };
  for (const Case& c : refused) {
    KLibrary library(c.fileName);
    Check(!library.load(c.folder) && library.resolve("createElectronFrameworkObject") == nullptr,
          std::string("nothing opens for ") + c.what);
    Check(DllDirectory() == prior, std::string("the search folder is unchanged after ") + c.what);
  }
  ::SetDllDirectoryW(nullptr);
  {
    KLibrary library("emberframework.dll");
    Check(library.load(folder) && DllDirectory().empty(), "with no search folder set before, none is set after");
  }
  return wintest::Finish();
}
