// KLibrary opens one shared library by path at run time and looks its functions up by name. The
// account library loads the device library with it, the bridge loads the account library and the
// add-on the bridge: it needs nothing but the platform's loader (no Qt). The Windows build opens
// DLLs (folder + "\\" + file name, both UTF-8).
//
//   emberframeworkspace::KLibrary library("libgatelite.so");
//   if (library.load(folder)) auto f = reinterpret_cast<Func>(library.resolve("getDeviceInfo"));
#pragma once

#include <string>

namespace emberframeworkspace {

class KLibrary {
 public:
  // fileName (UTF-8) is relative to the folder given to load; nothing is opened yet.
  explicit KLibrary(std::string fileName);
  // Closes the library when it is open.
  ~KLibrary();
  KLibrary(const KLibrary&) = delete;
  KLibrary& operator=(const KLibrary&) = delete;

  // Opens folder + "/" + file name with lazy binding and symbols kept local to the library (an
  // empty folder gives "/" + file name); false without opening anything for an empty file name.
  // A library this object opened before is closed first. On Windows the path is folder + "\\" +
  // file name, and while the DLL loads the folder is the process's DLL search folder, so the DLLs
  // it imports are found beside it; the previous search folder is restored afterwards. An empty
  // folder leaves the search folder alone; a folder or name that is not UTF-8 opens nothing.
  bool load(const std::string& folder);
  // The address of symbol in the open library; null for a null or empty name, when nothing is open
  // or the library has no such symbol.
  void* resolve(const char* symbol) const;

  const std::string& fileName() const { return m_fileName; }

 private:
  std::string m_fileName;
  void* m_handle = nullptr;
};

}  // namespace emberframeworkspace
