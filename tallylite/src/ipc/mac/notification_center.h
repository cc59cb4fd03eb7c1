// The layer the macOS channel stands on, in place of the system's distributed notification center
// and its list of running applications: a notification posted under a name reaches every observer
// of that name in this process. It has what the channel needs of the system's, no more, so that
// the channel's names, envelopes and lock files are built and tested on this machine.
#pragma once

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <functional>

namespace tallylite::mac {

class KNotificationCenter {
 public:
  using Observer = std::function<void(const QString& object)>;

  static KNotificationCenter& defaultCenter();

  // Observes the notifications named name, from any object; the token removes it.
  int addObserver(const QString& name, Observer observer);
  void removeObserver(int token);
  // Delivers object to every observer of name, on the calling thread.
  void postNotification(const QString& name, const QString& object);

 private:
  struct Entry {
    int token;
    QString name;
    Observer observer;
  };
  QMutex m_mutex;
  QList<Entry> m_entries;
  int m_nextToken = 1;
};

// One running application as the workspace lists it.
struct RunningApplication {
  QString bundleIdentifier;
  bool terminated = false;
};

// The running applications, in the workspace's order; tests set them.
QList<RunningApplication> runningApplications();
void setRunningApplications(const QList<RunningApplication>& applications);

// KMacNotificationWrapper observes the notifications of one host name and posts to others.
class KMacNotificationWrapper {
 public:
  KMacNotificationWrapper(const QString& hostName, std::function<void(const QString&)> callback);
  ~KMacNotificationWrapper();
  KMacNotificationWrapper(const KMacNotificationWrapper&) = delete;
  KMacNotificationWrapper& operator=(const KMacNotificationWrapper&) = delete;

  void postMessage(const QString& name, const QString& message);

 private:
  int m_token;
};

}  // namespace tallylite::mac
