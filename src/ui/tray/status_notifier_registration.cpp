#include "ui/tray/status_notifier_registration.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include "base/output.h"

namespace proctor {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
// Start-up waits this long at most for the watcher's answer about a host.
constexpr int kStartupCallMilliseconds = 2000;
// A watcher that drops the item while the agent runs gets it again, this long after and this
// many times at most while it runs. GNOME Shell's AppIndicator extension drops an item whose
// setup fails, which happens when the item registers while the extension is still starting.
constexpr int kReregisterDelayMilliseconds = 1000;
constexpr int kMaxReregistrations = 3;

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

StatusNotifierRegistration::StatusNotifierRegistration(QDBusConnection connection)
    : m_connection(std::move(connection)),
      m_serviceName(QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid())) {}

StatusNotifierRegistration::~StatusNotifierRegistration() {
  m_connection.unregisterService(m_serviceName);
}

bool StatusNotifierRegistration::start() {
  if (!m_connection.registerService(m_serviceName)) {
    sendLog("Cannot take the bus name " + m_serviceName.toStdString() +
                " for the padlock: " + m_connection.lastError().message().toStdString(),
            LogLevel::warn);
    return false;
  }
  m_watcherWatcher = std::make_unique<QDBusServiceWatcher>(
      kWatcherService, m_connection, QDBusServiceWatcher::WatchForOwnerChange);
  connect(m_watcherWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString& /*service*/, const QString& /*oldOwner*/, const QString& newOwner) {
            m_reregistrations = 0;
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
  return true;
}

void StatusNotifierRegistration::registerWithWatcher() {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                     QStringLiteral("RegisterStatusNotifierItem"));
  call << m_serviceName;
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

void StatusNotifierRegistration::onItemUnregistered(const QString& item) {
  // Watchers name an item by its bus name, some followed by its object path.
  if (!item.startsWith(m_serviceName) || m_reregistrations >= kMaxReregistrations) {
    return;
  }
  ++m_reregistrations;
  QTimer::singleShot(kReregisterDelayMilliseconds, this, [this] { registerWithWatcher(); });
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
