#include "gatelite/mac/key_storage_mac.h"

#include <map>

#include "gatelite/mac/mac_platform.h"
#include "gatelite/mac/plist.h"
#include "gatelite/mac/rsa_crypto_mac.h"
#include "gatelite/src/crypto_provider.h"
#include "gatelite/src/log.h"

namespace gatelite {

StdString getGatebasePlistPath() { return homePlistPath("Library/Preferences", "velo.gatebase.plist"); }

bool KKeyStorageMac::importKeyPair(const StdString& name, const StdString& publicKey,
                                   const StdString& privateKey) {
  StdString encryptedPublic;
  StdString encryptedPrivate;
  if (!encryptWithRSACrypto(publicKey, encryptedPublic) ||
      !encryptWithRSACrypto(privateKey, encryptedPrivate)) {
    return false;
  }
  const StdString path = getGatebasePlistPath();
  if (path.empty()) {
    logWarning("importKeyPair", "getGatebasePlistPath failed!");
    return false;
  }
  const std::map<StdString, StdString> entries{{name + "_pub", encryptedPublic},
                                               {name + "_pri", encryptedPrivate}};
  return writePlist(path, entries);
}

bool KKeyStorageMac::exportKeyPair(const StdString& name, StdString& publicKey, StdString& privateKey) {
  const std::map<StdString, StdString> entries = readPlist(getGatebasePlistPath());
  const auto pub = entries.find(name + "_pub");
  const auto pri = entries.find(name + "_pri");
  if (entries.empty() || pub == entries.end() || pub->second.empty() || pri == entries.end() ||
      pri->second.empty()) {
    logWarning("exportKeyPair", "read from plist failed!");
    return false;
  }
  return decryptWithRSACrypto(pub->second, publicKey) && decryptWithRSACrypto(pri->second, privateKey);
}

namespace platform {

IKeyStorage* newKeyStorage() { return new KKeyStorageMac(); }

IRSACrypto* createRSACrypto() { return KRSACryptoMac::create(); }

std::string keyUseLockPath() {
  const std::string home = mac::Platform().homeDirectory();
  return home.empty() ? "" : home + "/Library/Preferences/velo.gatebase.plist.lock";
}

}  // namespace platform

}  // namespace gatelite
