#include "gatelite/linux/key_storage_linux.h"

#include "gatelite/linux/enhance_crypt.h"
#include "gatelite/src/crypto_provider.h"
#include "gatelite/src/files.h"
#include "gatelite/src/log.h"

namespace gatelite {
namespace {

StdString readFromFile(const StdString& path) {
  if (path.empty()) {
    logWarning("readFromFile", "file path is empty!");
    return "";
  }
  std::optional<std::string> content = readWholeFile(path);
  if (!content) {
    logWarning("readFromFile", "open file failed!");
    return "";
  }
  StdString text(*content);
  WipeBytes(content->data(), content->size());
  return text;
}

IRSACrypto* threadRSACrypto() {
  KCryptoProvider* provider = KCryptoProvider::getInstance();
  return provider != nullptr ? provider->getRSACrypto() : nullptr;
}

}  // namespace

namespace internal {

std::string linuxDataFolder() {
  KEnhanceCrypt& crypt = KEnhanceCrypt::instance();
  const std::string home = crypt.getHomePath();
  return home.empty() ? "" : home + "/" + crypt.getDataFolder();
}

bool saveKeyFile(const char* tag, const char* dot, const StdString& path, const StdString& data) {
  if (path.empty()) {
    logWarning(tag, std::string("file path is empty") + dot);
    return false;
  }
  // Nothing else makes the data folder: on a fresh account the first key would have nowhere to go.
  const std::string folder = linuxDataFolder();
  if (!folder.empty() && path.starts_with(folder + "/")) (void)makePrivateDirectories(folder);
  if (!writeFileAtomically(path, data)) {
    logWarning(tag, std::string("open file failed") + dot);
    return false;
  }
  return true;
}

}  // namespace internal

StdString getStorageFilePath(const StdString& name) {
  KEnhanceCrypt& crypt = KEnhanceCrypt::instance();
  const StdString code = crypt.generateDeviceCode("gatebase_" + name);
  if (code.empty()) {
    logWarning("getStorageFilePath", "generate device code failed!");
    return "";
  }
  const std::string home = crypt.getHomePath();
  if (home.empty()) return "";
  return home + "/" + crypt.getDataFolder() + "/" + code;
}

bool KKeyStorageLinux::importKeyPair(const StdString& name, const StdString& publicKey,
                                     const StdString& privateKey) {
  IRSACrypto* rsa = threadRSACrypto();
  if (rsa == nullptr) return false;
  StdString encryptedPublic;
  StdString encryptedPrivate;
  if (!rsa->encryt(publicKey, encryptedPublic) || !rsa->encryt(privateKey, encryptedPrivate)) return false;
  const StdString stem = getStorageFilePath(name);
  if (stem.empty()) {
    logWarning("importKeyPair", "get storage file path failed!");
    return false;
  }
  if (!internal::saveKeyFile("saveToFile", "!", stem + "_pub.pem", encryptedPublic)) return false;
  return internal::saveKeyFile("saveToFile", "!", stem + "_pri.pem", encryptedPrivate);
}

bool KKeyStorageLinux::exportKeyPair(const StdString& name, StdString& publicKey, StdString& privateKey) {
  const StdString stem = getStorageFilePath(name);
  if (stem.empty()) {
    logWarning("exportKeyPair", "get storage file path failed!");
    return false;
  }
  const StdString publicText = readFromFile(stem + "_pub.pem");
  const StdString privateText = readFromFile(stem + "_pri.pem");
  if (publicText.empty() || privateText.empty()) {
    logWarning("exportKeyPair", "read from file failed!");
    return false;
  }
  IRSACrypto* rsa = threadRSACrypto();
  if (rsa == nullptr) return false;
  return rsa->decryt(publicText, publicKey) && rsa->decryt(privateText, privateKey);
}

namespace platform {

IKeyStorage* newKeyStorage() { return new KKeyStorageLinux(); }

std::string keyUseLockPath() {
  const std::string folder = internal::linuxDataFolder();
  return folder.empty() ? "" : folder + "/gatelite.lock";
}

}  // namespace platform

}  // namespace gatelite
