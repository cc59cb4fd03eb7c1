// KKeyStorageMac: the macOS store of named key pairs, ~/Library/Preferences/velo.gatebase.plist.
// It holds the last pair stored, each text protected by the thread's RSA object.
#pragma once

#include "gatelite/src/crypto.h"

namespace gatelite {

class KKeyStorageMac : public IKeyStorage {
 public:
  bool importKeyPair(const StdString& name, const StdString& publicKey, const StdString& privateKey) override;
  bool exportKeyPair(const StdString& name, StdString& publicKey, StdString& privateKey) override;
};

// getGatebasePlistPath is the store's path (its folder and an empty file made when missing), or ""
// when it cannot be made.
StdString getGatebasePlistPath();

}  // namespace gatelite
