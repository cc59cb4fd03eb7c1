#include "tallylite/src/data/account_notify.h"

#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>

namespace tallylite {

KAccountNotify::KAccountNotify(QObject* parent) : QObject(parent) {}

KAccountNotify::~KAccountNotify() = default;

bool KAccountNotify::addWatch(const QString& path, QObject* receiver, const Callback& callback) {
  if (receiver == nullptr || !callback || m_watches.contains(path)) return false;
  if (m_watcher == nullptr) {
    m_watcher = new QFileSystemWatcher(this);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &KAccountNotify::onFileChanged);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &KAccountNotify::onDirectoryChanged);
  }
  if (!m_watcher->addPath(path)) return false;
  m_watches.insert(path, callback);
  connect(receiver, &QObject::destroyed, this, [this, path] { (void)removeWatch(path); });
  return true;
}

bool KAccountNotify::removeWatch(const QString& path) {
  if (m_watcher == nullptr) return true;
  m_watches.remove(path);
  if (m_gone.remove(path)) {
    releaseFolder(QFileInfo(path).absolutePath());
    return true;
  }
  return m_watcher->removePath(path);
}

bool KAccountNotify::rewatch(const QString& path) {
  if (m_watcher->files().contains(path)) return true;
  if (QFileInfo::exists(path) && m_watcher->addPath(path)) return true;
  const QString dir = QFileInfo(path).absolutePath();
  m_gone.insert(path);
  if (!m_watcher->directories().contains(dir)) (void)m_watcher->addPath(dir);
  return false;
}

void KAccountNotify::releaseFolder(const QString& dir) {
  for (const QString& other : std::as_const(m_gone)) {
    if (QFileInfo(other).absolutePath() == dir) return;
  }
  (void)m_watcher->removePath(dir);
}

void KAccountNotify::onFileChanged(const QString& path) {
  const auto it = m_watches.constFind(path);
  if (it == m_watches.constEnd()) return;
  const Callback callback = it.value();
  (void)rewatch(path);
  if (callback) callback();
}

void KAccountNotify::onDirectoryChanged(const QString& dir) {
  const QSet<QString> gone = m_gone;
  for (const QString& path : gone) {
    if (QFileInfo(path).absolutePath() != dir || !QFileInfo::exists(path) || !m_watcher->addPath(path))
      continue;
    m_gone.remove(path);
    releaseFolder(dir);
    const auto it = m_watches.constFind(path);
    if (it != m_watches.constEnd() && it.value()) {
      const Callback callback = it.value();
      callback();
    }
  }
}

}  // namespace tallylite
