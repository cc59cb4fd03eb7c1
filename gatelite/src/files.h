// The few file steps the key stores share: private folders (0700), whole files written aside and
// renamed into place (0600, synced), whole files read back, and the lock that serialises the first
// use of the device keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gatelite {

// makePrivateDirectories makes dir and every missing parent, each it makes with mode 0700; true
// when dir exists as a directory afterwards.
bool makePrivateDirectories(const std::string& dir);
// writeFileAtomically replaces path by a file of mode 0600 holding data: written to a temporary
// file in the same folder, synced, renamed over path, and the folder synced.
bool writeFileAtomically(const std::string& path, std::string_view data);
// readWholeFile is the content of path, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);
// homeFolder is $HOME, or the password database's home folder when HOME is unset or empty, or
// empty when neither is known.
std::string homeFolder();

// KeyUseLock serialises the first use of the device keys, loading a stored pair or generating and
// storing a new one: the threads of this process by one mutex, the processes of the user by an
// exclusive flock on lockPath (made 0600, its folder 0700; without it, threads only). A thread
// that holds it takes it again at no cost: the ES256 key's first use makes the RSA key's.
class KeyUseLock {
 public:
  explicit KeyUseLock(const std::string& lockPath);
  ~KeyUseLock();
  KeyUseLock(const KeyUseLock&) = delete;
  KeyUseLock& operator=(const KeyUseLock&) = delete;

 private:
  bool outermost_ = false;
};

}  // namespace gatelite
