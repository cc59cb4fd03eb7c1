#include "tallylite/common/klibrary/klibrary.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <utility>

namespace emberframeworkspace {

#ifdef _WIN32

namespace {

// UTF-8 to UTF-16; false for text that is not UTF-8.
bool toWide(const std::string& text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return false;
  wide.resize(static_cast<std::size_t>(size));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                               wide.data(), size) == size;
}

// The process's DLL search folder as it is now; empty when none is set.
std::wstring currentDllDirectory() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetDllDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length < folder.size()) {
      folder.resize(length);
      return folder;
    }
    folder.resize(length + 1);  // too small: length is the size needed, the terminator included
  }
}

void closeLibrary(void* handle) { ::FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace

bool KLibrary::load(const std::string& folder) {
  if (m_fileName.empty()) return false;
  if (m_handle != nullptr) {
    closeLibrary(m_handle);
    m_handle = nullptr;
  }
  std::wstring wideFolder;
  std::wstring wideName;
  if (!toWide(folder, wideFolder) || !toWide(m_fileName, wideName)) return false;
  const std::wstring path = wideFolder + L"\\" + wideName;
  if (wideFolder.empty()) {
    m_handle = ::LoadLibraryW(path.c_str());
    return m_handle != nullptr;
  }
  // The libraries the loaded one imports are looked for in its folder too while it loads; the
  // process's own search folder is put back afterwards (none set stays none set).
  const std::wstring previous = currentDllDirectory();
  ::SetDllDirectoryW(wideFolder.c_str());
  m_handle = ::LoadLibraryW(path.c_str());
  ::SetDllDirectoryW(previous.empty() ? nullptr : previous.c_str());
  return m_handle != nullptr;
}

void* KLibrary::resolve(const char* symbol) const {
  if (symbol == nullptr || *symbol == '\0' || m_handle == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(m_handle), symbol));
}

#else

namespace {

void closeLibrary(void* handle) { ::dlclose(handle); }

}  // namespace

bool KLibrary::load(const std::string& folder) {
  if (m_fileName.empty()) return false;
  if (m_handle != nullptr) {
    closeLibrary(m_handle);
    m_handle = nullptr;
  }
  const std::string path = folder + "/" + m_fileName;
  m_handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  return m_handle != nullptr;
}

void* KLibrary::resolve(const char* symbol) const {
  if (symbol == nullptr || *symbol == '\0' || m_handle == nullptr) return nullptr;
  return ::dlsym(m_handle, symbol);
}

#endif

KLibrary::KLibrary(std::string fileName) : m_fileName(std::move(fileName)) {}

KLibrary::~KLibrary() {
  if (m_handle != nullptr) closeLibrary(m_handle);
}

}  // namespace emberframeworkspace
