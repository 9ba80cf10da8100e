// The padlock's place in the desktop's StatusNotifierItem world: its registration with the
// StatusNotifierWatcher, again whenever a watcher appears or restarts, and whether a host shows
// registered items.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <memory>

class QDBusServiceWatcher;

namespace proctor {

// Main thread only. The item and its menu must be exported on `connection` before start().
class StatusNotifierRegistration final : public QObject {
  Q_OBJECT

 public:
  // `itemPath` is the object path the item is exported under.
  StatusNotifierRegistration(QDBusConnection connection, QString itemPath);
  ~StatusNotifierRegistration() override;

  // Registers with the watcher if one runs; from then on with every watcher that appears.
  void start();
  // Whether a host shows the registered items, as the watcher last said.
  bool hostRegistered() const { return m_hostRegistered; }

 signals:
  void hostRegisteredChanged(bool registered);

 private slots:
  void refreshHost();
  void forgetHost();

 private:
  void registerWithWatcher();
  void setHostRegistered(bool registered);

  QDBusConnection m_connection;
  QString m_itemPath;
  std::unique_ptr<QDBusServiceWatcher> m_watcherWatcher;
  bool m_hostRegistered = false;
};

}  // namespace proctor
