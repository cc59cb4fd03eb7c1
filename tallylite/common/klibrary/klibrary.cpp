#include "tallylite/common/klibrary/klibrary.h"

#include <dlfcn.h>

#include <utility>

namespace emberframeworkspace {

KLibrary::KLibrary(std::string fileName) : m_fileName(std::move(fileName)) {}

KLibrary::~KLibrary() {
  if (m_handle != nullptr) ::dlclose(m_handle);
}

bool KLibrary::load(const std::string& folder) {
  if (m_fileName.empty()) return false;
  if (m_handle != nullptr) {
    ::dlclose(m_handle);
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

}  // namespace emberframeworkspace
