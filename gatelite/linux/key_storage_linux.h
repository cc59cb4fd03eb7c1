// KKeyStorageLinux: the Linux store of named key pairs, two files a pair in the user's data folder
// (~/.local/share/Orvane/<device code of "gatebase_" + name>_pub.pem and _pri.pem), each holding
// the key text as the thread's RSA object protects it (base64url). The names are bound to the
// machine: another machine, or a changed disk or interface, finds no pair.
#pragma once

#include <string>

#include "gatelite/src/crypto.h"

namespace gatelite {

class KKeyStorageLinux : public IKeyStorage {
 public:
  bool importKeyPair(const StdString& name, const StdString& publicKey, const StdString& privateKey) override;
  bool exportKeyPair(const StdString& name, StdString& publicKey, StdString& privateKey) override;
};

// getStorageFilePath is the stem of the pair's files (without "_pub.pem" / "_pri.pem"), or "".
StdString getStorageFilePath(const StdString& name);

namespace internal {
// linuxDataFolder is the data folder under the home folder.
std::string linuxDataFolder();
// saveKeyFile replaces path by a private file (0600) holding data, written aside and renamed; the
// data folder (0700) is made when missing. tag names the caller's log lines, dot is "!" or "".
bool saveKeyFile(const char* tag, const char* dot, const StdString& path, const StdString& data);
}  // namespace internal

}  // namespace gatelite
