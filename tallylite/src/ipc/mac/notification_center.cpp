#include "tallylite/src/ipc/mac/notification_center.h"

namespace tallylite::mac {

namespace {

QMutex& applicationsMutex() {
  static QMutex s_mutex;
  return s_mutex;
}

QList<RunningApplication>& applications() {
  static QList<RunningApplication> s_applications;
  return s_applications;
}

}  // namespace

KNotificationCenter& KNotificationCenter::defaultCenter() {
  static KNotificationCenter s_center;
  return s_center;
}

int KNotificationCenter::addObserver(const QString& name, Observer observer) {
  QMutexLocker lock(&m_mutex);
  const int token = m_nextToken++;
  m_entries.append(Entry{token, name, std::move(observer)});
  return token;
}

void KNotificationCenter::removeObserver(int token) {
  QMutexLocker lock(&m_mutex);
  for (int i = 0; i < m_entries.size(); ++i) {
    if (m_entries.at(i).token == token) {
      m_entries.removeAt(i);
      return;
    }
  }
}

void KNotificationCenter::postNotification(const QString& name, const QString& object) {
  QList<Observer> observers;
  {
    QMutexLocker lock(&m_mutex);
    for (const Entry& entry : std::as_const(m_entries)) {
      if (entry.name == name) observers.append(entry.observer);
    }
  }
  for (const Observer& observer : std::as_const(observers)) observer(object);
}

QList<RunningApplication> runningApplications() {
  QMutexLocker lock(&applicationsMutex());
  return applications();
}

void setRunningApplications(const QList<RunningApplication>& list) {
  QMutexLocker lock(&applicationsMutex());
  applications() = list;
}

KMacNotificationWrapper::KMacNotificationWrapper(const QString& hostName, std::function<void(const QString&)> callback)
    : m_token(KNotificationCenter::defaultCenter().addObserver(
          hostName, [callback = std::move(callback)](const QString& object) {
            if (!object.isNull()) callback(object);
          })) {}

KMacNotificationWrapper::~KMacNotificationWrapper() { KNotificationCenter::defaultCenter().removeObserver(m_token); }

void KMacNotificationWrapper::postMessage(const QString& name, const QString& message) {
  KNotificationCenter::defaultCenter().postNotification(name, message);
}

}  // namespace tallylite::mac
