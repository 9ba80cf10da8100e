// The padlock's place in the desktop's StatusNotifierItem world: the item's bus name, its
// registration with the StatusNotifierWatcher, again whenever a watcher appears or restarts,
// and whether a host shows registered items.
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
  explicit StatusNotifierRegistration(QDBusConnection connection);
  ~StatusNotifierRegistration() override;

  // Takes the item's bus name and registers with the watcher if one runs; from then on with
  // every watcher that appears. False when the name cannot be taken.
  bool start();
  const QString& serviceName() const { return m_serviceName; }
  // Whether a host shows the registered items, as the watcher last said.
  bool hostRegistered() const { return m_hostRegistered; }

 signals:
  void hostRegisteredChanged(bool registered);

 private slots:
  void refreshHost();
  void forgetHost();
  void onItemUnregistered(const QString& item);

 private:
  void registerWithWatcher();
  void setHostRegistered(bool registered);

  QDBusConnection m_connection;
  QString m_serviceName;
  std::unique_ptr<QDBusServiceWatcher> m_watcherWatcher;
  bool m_hostRegistered = false;
  // Registrations made again since the watcher last changed, after it dropped the item.
  int m_reregistrations = 0;
};

}  // namespace proctor
