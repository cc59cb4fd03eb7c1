// KAccountProcessMutex is a lock that all processes of the user share by name, through which a
// process learns whether another one holds it: the file "/tmp/<name>.lock" (a QLockFile, whose
// contents name the holder), tried once at construction and held, when taken, until destruction.
#pragma once

#include <QtCore/QByteArray>
#include <memory>

class QLockFile;

namespace tallylite {

class KAccountProcessMutex {
 public:
  // name is read as UTF-8 up to its first zero byte.
  explicit KAccountProcessMutex(const QByteArray& name);
  ~KAccountProcessMutex();
  KAccountProcessMutex(const KAccountProcessMutex&) = delete;
  KAccountProcessMutex& operator=(const KAccountProcessMutex&) = delete;

  // True when another living process of this user held the lock at construction. A lock file of
  // another user, or one that could not be made, counts as no other process.
  bool isAnotherProcessRunning() const { return m_isAnotherProcessRunning; }

 private:
  bool m_isAnotherProcessRunning = false;
  std::unique_ptr<QLockFile> m_lockFile;
};

}  // namespace tallylite
