// KAccountNotify ties a watched file to one callback: when another process (or this one) writes the
// file, the callback runs on the notifier's thread. A settings write replaces the file (a new file
// renamed over the old), which ends a plain file watch; the notifier watches the new file again, and
// when the file is briefly gone, its folder until the file is back.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <functional>

class QFileSystemWatcher;

namespace tallylite {

class KAccountNotify : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void()>;

  explicit KAccountNotify(QObject* parent);
  ~KAccountNotify() override;

  // Watches path for receiver, whose destruction ends the watch. False, doing nothing, for a null
  // receiver, an empty callback or a path already watched; false when the path cannot be watched.
  bool addWatch(const QString& path, QObject* receiver, const Callback& callback);
  // Ends the watch of path; true when nothing was watched yet.
  bool removeWatch(const QString& path);

 private slots:
  void onFileChanged(const QString& path);
  void onDirectoryChanged(const QString& dir);

 private:
  // rewatch watches path again after the watcher dropped it; false while the file is gone.
  bool rewatch(const QString& path);
  // releaseFolder ends the watch of dir when no gone file waits in it.
  void releaseFolder(const QString& dir);

  QMap<QString, Callback> m_watches;
  QFileSystemWatcher* m_watcher = nullptr;
  // Watched files that are gone for now, waiting in their folder's watch.
  QSet<QString> m_gone;
};

}  // namespace tallylite
