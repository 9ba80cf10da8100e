#include "ui/tray/status_notifier_registration.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include "base/output.h"

namespace proctor {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
// Start-up waits this long at most for the watcher's answer about a host.
constexpr int kStartupCallMilliseconds = 2000;

QDBusMessage hostQuery() {
  QDBusMessage query = QDBusMessage::createMethodCall(
      kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  query << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
  return query;
}

bool hostRegisteredIn(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

}  // namespace

StatusNotifierRegistration::StatusNotifierRegistration(QDBusConnection connection, QString itemPath)
    : m_connection(std::move(connection)), m_itemPath(std::move(itemPath)) {}

StatusNotifierRegistration::~StatusNotifierRegistration() = default;

void StatusNotifierRegistration::start() {
  m_watcherWatcher = std::make_unique<QDBusServiceWatcher>(
      kWatcherService, m_connection, QDBusServiceWatcher::WatchForOwnerChange);
  connect(m_watcherWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString& /*service*/, const QString& /*oldOwner*/, const QString& newOwner) {
            if (newOwner.isEmpty()) {
              forgetHost();
              return;
            }
            registerWithWatcher();
            refreshHost();
          });
  m_connection.connect(QString(), kWatcherPath, kWatcherInterface,
                       QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(refreshHost()));
  m_connection.connect(QString(), kWatcherPath, kWatcherInterface,
                       QStringLiteral("StatusNotifierHostUnregistered"), this, SLOT(refreshHost()));

  if (m_connection.interface()->isServiceRegistered(kWatcherService)) {
    registerWithWatcher();
    // Answered now: whether the padlock also needs an XEmbed icon is decided from it.
    m_hostRegistered =
        hostRegisteredIn(m_connection.call(hostQuery(), QDBus::Block, kStartupCallMilliseconds));
  }
}

void StatusNotifierRegistration::registerWithWatcher() {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                     QStringLiteral("RegisterStatusNotifierItem"));
  // By object path, the watcher takes the item's connection as its bus name. An item that owns
  // a well-known name instead (org.kde.StatusNotifierItem-PID-N) is often lost by GNOME Shell's
  // AppIndicator extension: it watches such a name, and when the name's appearance is reported
  // while it sets the item up it clears the item's Id and Menu, fails to read them again
  // ("Argument two may not be null" in the shell's log) and drops the item.
  call << m_itemPath;
  auto* pending = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<> reply = *done;
    if (reply.isError()) {
      sendLog("The status area did not take the padlock: " + reply.error().message().toStdString(),
              LogLevel::warn);
    }
  });
}

void StatusNotifierRegistration::refreshHost() {
  auto* pending = new QDBusPendingCallWatcher(m_connection.asyncCall(hostQuery()), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    setHostRegistered(hostRegisteredIn(done->reply()));
  });
}

void StatusNotifierRegistration::forgetHost() {
  setHostRegistered(false);
}

void StatusNotifierRegistration::setHostRegistered(bool registered) {
  if (registered == m_hostRegistered) {
    return;
  }
  m_hostRegistered = registered;
  emit hostRegisteredChanged(registered);
}

}  // namespace proctor
