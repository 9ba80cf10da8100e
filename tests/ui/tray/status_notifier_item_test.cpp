// The padlock's StatusNotifierItem and its menu on a private session bus, read and clicked by a
// host stand-in over a connection of its own, and its registration with a watcher stand-in
// that stops and starts again.
#include "ui/tray/status_notifier_item.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QIcon>
#include <QImage>
#include <QMutex>
#include <QThread>
#include <gtest/gtest.h>

#include "support/captured_output.h"
#include "support/test_time.h"
#include "ui/audio_fixture.h"
#include "ui/gui_application.h"
#include "ui/popover/popover_model.h"
#include "ui/qt_printers.h"
#include "ui/tray/dbus_menu.h"
#include "ui/tray/private_bus.h"
#include "ui/tray/status_notifier_registration.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// Sends `call` and runs the event loop until its answer: the item answers on this thread.
QDBusMessage callAndWait(const QDBusConnection& connection, const QDBusMessage& call) {
  // A blocking call would stop this thread's event loop, and with it the item that has to answer,
  // so the call could only time out.
  QDBusPendingCall pending = connection.asyncCall(call);
  testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return pending.isFinished();
      },
      10s, 1ms);
  // Giving up on the wait is not reported here: itemProperties() and menuLayout() notice a missing
  // answer because its type is not ReplyMessage.
  return pending.reply();
}

void processEventsUntil(const std::function<bool()>& condition) {
  // A timeout fails the test but does not end it, so the lines after a call still run and must
  // cope with a condition that never came true.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return condition();
      },
      10s, 1ms));
}

QIcon twoSizedIcon() {
  QIcon icon;
  for (int size : {16, 32}) {
    QImage image(size, size, QImage::Format_ARGB32);
    // Each channel has a different value, so swapped bytes show up in the pixmap check, and full
    // opacity keeps premultiplied alpha from changing the colours.
    image.fill(qRgba(0x12, 0x34, 0x56, 0xff));
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

// A status area's watcher: records registrations and says a host is there. It answers on a
// thread of its own, as a watcher in another process would while the agent waits for it.
class WatcherStandIn final : public QDBusVirtualObject {
 public:
  WatcherStandIn() {
    m_thread.start();
    // Queued deliveries to this object now run in m_thread's event loop, so it can answer while
    // the test's thread is blocked in a call to the watcher.
    moveToThread(&m_thread);
  }
  ~WatcherStandIn() override {
    // The loop must have ended before the members go: destroying a QThread that still runs aborts
    // the process, and a late message would touch a dead m_registered.
    m_thread.quit();
    m_thread.wait();
  }

  QString introspect(const QString&) const override { return {}; }
  // Returning true means the message has been answered here; on false, Qt itself sends the caller
  // an error.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QLatin1String("RegisterStatusNotifierItem")) {
      // Runs on m_thread while the test polls registered() from its own. The path is recorded
      // before the reply goes out, so a caller that has its answer also finds the entry.
      QMutexLocker lock(&m_mutex);
      m_registered.append(message.arguments().value(0).toString());
      connection.send(message.createReply());
      return true;
    }
    if (message.member() == QLatin1String("Get")) {
      // Every property reads as true, whichever name was asked for. The inner QDBusVariant is
      // needed because Properties.Get returns a variant, not a bare boolean.
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
      return true;
    }
    return false;
  }

  QStringList registered() {
    // The list is copied under the lock, so the caller can go on using it while further
    // registrations arrive.
    QMutexLocker lock(&m_mutex);
    return m_registered;
  }

 private:
  QThread m_thread;
  // Guards m_registered, which m_thread writes and the test's thread reads.
  QMutex m_mutex;
  QStringList m_registered;
};

// Both ends live in this process: m_agent exports the item and the menu, m_host calls them, and
// the messages travel through the private daemon as they would between two programs. The agent
// claims no well-known name, so the helpers address it by its unique one.
class StatusNotifierItemTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, since the QPixmaps of the icon need a GUI
  // application.
  static void SetUpTestSuite() { testing::ensureOffscreenApplication(); }

  void SetUp() override {
    ASSERT_TRUE(m_bus.ready());
    // Qt keeps connections by name for the whole process and hands back an existing one for a
    // known name. TearDown() therefore drops the names, or the next test would get a connection to
    // this test's bus.
    m_agent = QDBusConnection::connectToBus(QString::fromStdString(m_bus.address()), "agent");
    m_host = QDBusConnection::connectToBus(QString::fromStdString(m_bus.address()), "host");
    ASSERT_TRUE(m_agent.isConnected());
    ASSERT_TRUE(m_host.isConnected());
    // This headset is the source of the texts that the menu test expects.
    m_audio.start({testing::usbHeadset()});
    m_model = std::make_unique<PopoverModel>(m_audio.monitor);
    m_menu = std::make_unique<DBusMenu>(*m_model);
    m_item = std::make_unique<StatusNotifierItem>(twoSizedIcon(), QStringLiteral("Proctoring"),
                                                  QStringLiteral("/MenuBar"));
    m_item->setActivationHandler(
        [this](std::optional<QPoint> point) { m_activations.push_back(point); });
    const auto exported = QDBusConnection::ExportAllProperties |
                          QDBusConnection::ExportScriptableSlots |
                          QDBusConnection::ExportScriptableSignals;
    // Property reads and clicks reach the objects only through these paths, so later steps depend
    // on both registrations.
    ASSERT_TRUE(m_agent.registerObject("/StatusNotifierItem", m_item.get(), exported));
    ASSERT_TRUE(m_agent.registerObject("/MenuBar", m_menu.get(), exported));
  }

  void TearDown() override {
    // The objects leave the bus while they still exist; the fixture's members are destroyed only
    // after this method.
    m_agent.unregisterObject("/StatusNotifierItem");
    m_agent.unregisterObject("/MenuBar");
    QDBusConnection::disconnectFromBus("agent");
    QDBusConnection::disconnectFromBus("host");
    // Only the registration test opens this connection; for the others the call has no effect.
    QDBusConnection::disconnectFromBus("watcher");
  }

  QDBusMessage callItem(const QString& member, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(m_agent.baseService(), "/StatusNotifierItem",
                                                       kItemInterface, member);
    call.setArguments(arguments);
    return callAndWait(m_host, call);
  }
  QVariantMap itemProperties() {
    QDBusMessage call = QDBusMessage::createMethodCall(m_agent.baseService(), "/StatusNotifierItem",
                                                       "org.freedesktop.DBus.Properties", "GetAll");
    call << kItemInterface;
    const QDBusMessage reply = callAndWait(m_host, call);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    return qdbus_cast<QVariantMap>(reply.arguments().value(0));
  }
  DBusMenuLayout menuLayout() {
    QDBusMessage call = QDBusMessage::createMethodCall(m_agent.baseService(), "/MenuBar",
                                                       kMenuInterface, "GetLayout");
    // Asks for the tree from the root entry 0, with no depth limit (-1) and, through the empty
    // list, with all properties.
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = callAndWait(m_host, call);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    // The reply carries the revision first and the layout second.
    return qdbus_cast<DBusMenuLayout>(reply.arguments().value(1));
  }

  testing::CapturedOutput m_output;
  // Members are destroyed from the last to the first, so the menu goes before the model it was
  // built on, the model before the audio monitor, and the daemon after the connections to it.
  PrivateBus m_bus;
  testing::AudioFixture m_audio;
  // An unconnected placeholder, as QDBusConnection has no default constructor; SetUp() assigns the
  // real connection.
  QDBusConnection m_agent{QString()};
  QDBusConnection m_host{QString()};
  std::unique_ptr<PopoverModel> m_model;
  std::unique_ptr<DBusMenu> m_menu;
  std::unique_ptr<StatusNotifierItem> m_item;
  std::vector<std::optional<QPoint>> m_activations;
};

TEST_F(StatusNotifierItemTest, AHostReadsThePadlockAndItsMenuLocation) {
  const QVariantMap properties = itemProperties();
  EXPECT_EQ(properties.value("Category").toString(), "ApplicationStatus");
  EXPECT_EQ(properties.value("Status").toString(), "Active");
  EXPECT_EQ(properties.value("Title").toString(), "Proctoring");
  EXPECT_EQ(properties.value("Id").toString(), "proctor-agent");
  EXPECT_FALSE(properties.value("ItemIsMenu").toBool());
  EXPECT_EQ(qdbus_cast<QDBusObjectPath>(properties.value("Menu")).path(), "/MenuBar");
  EXPECT_EQ(qdbus_cast<DBusToolTip>(properties.value("ToolTip")).title, "Proctoring");

  const auto pixmaps = qdbus_cast<DBusImageList>(properties.value("IconPixmap"));
  // Two, because twoSizedIcon() holds a 16 and a 32 pixel image.
  ASSERT_EQ(pixmaps.size(), 2);
  for (const DBusImage& pixmap : pixmaps) {
    SCOPED_TRACE(pixmap.width);
    EXPECT_EQ(pixmap.width, pixmap.height);
    // Four bytes a pixel: 16 x 16 gives 1024 and 32 x 32 gives 4096. It asserts, because the next
    // check reads the first four bytes.
    ASSERT_EQ(pixmap.pixels.size(), pixmap.width * pixmap.height * 4);
    // ARGB, most significant byte first, whatever the machine's byte order.
    EXPECT_EQ(QByteArray(pixmap.pixels.constData(), 4), QByteArray("\xff\x12\x34\x56", 4));
  }
}

TEST_F(StatusNotifierItemTest, EveryKindOfClickOpensThePopoverAtTheHostsPoint) {
  const struct {
    const char* member;
    int x;
    int y;
    std::optional<QPoint> point;
  } clicks[] = {
      {"Activate", 1210, 16, QPoint(1210, 16)},
      {"SecondaryActivate", 1064, 778, QPoint(1064, 778)},
      {"ContextMenu", 1131, 784, QPoint(1131, 784)},
      // A keyboard activation says nothing of where the padlock is.
      {"Activate", 0, 0, std::nullopt},
  };
  for (const auto& click : clicks) {
    SCOPED_TRACE(click.member);
    // Emptied for each click, so that a size of 1 proves that this click called the handler
    // exactly once.
    m_activations.clear();
    const QDBusMessage reply = callItem(click.member, {click.x, click.y});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    // Must stop the test on a mismatch, as front() on an empty vector is undefined.
    ASSERT_EQ(m_activations.size(), 1u);
    EXPECT_EQ(m_activations.front(), click.point);
  }
}

TEST_F(StatusNotifierItemTest, TheMenuOnlyHostFindsNoActivateAndOthersStillDo) {
  // The host connection takes the name itself, so its calls come from the very owner that
  // setMenuOnlyFor() singles out.
  ASSERT_TRUE(m_host.registerService("org.example.Shell"));
  m_item->setMenuOnlyFor("org.example.Shell");
  const QDBusMessage refused = callItem("Activate", {1210, 16});
  EXPECT_EQ(refused.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(refused.errorName(), "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_TRUE(m_activations.empty());
  // The middle click still opens the popover.
  EXPECT_EQ(callItem("SecondaryActivate", {1210, 16}).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(m_activations.size(), 1u);

  // Another process than the one that owns the name activates as before.
  m_host.unregisterService("org.example.Shell");
  m_activations.clear();
  EXPECT_EQ(callItem("Activate", {1210, 16}).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(m_activations.size(), 1u);
}

TEST_F(StatusNotifierItemTest, TheMenuHoldsThePopoversContentAndItsEntryEndsTheAgent) {
  const DBusMenuLayout root = menuLayout();
  EXPECT_EQ(root.id, 0);
  EXPECT_EQ(root.properties.value("children-display").toString(), "submenu");
  QStringList labels;
  QList<bool> enabled;
  for (const DBusMenuLayout& entry : root.children) {
    // A separator adds a label but no enabled flag, which is why ten labels are compared with nine
    // flags.
    if (entry.properties.value("type").toString() == "separator") {
      labels << "---";
      continue;
    }
    labels << entry.properties.value("label").toString();
    // An entry may leave out `enabled`, and a missing one counts as true.
    enabled << entry.properties.value("enabled", true).toBool();
  }
  EXPECT_EQ(labels, QStringList({"Saída de Audio Padrão", "Fabricante: Acústica Ltda",
                                 "Nome: Fone de Ouvido Ação", "Modelo: Headset:0D8C:0014",
                                 "VID: 0D8C", "DID: 0014", "Interface: USB", "Status: Permitido",
                                 "---", "Fechar Proctoring"}));
  EXPECT_EQ(enabled, QList<bool>({false, false, false, false, false, false, false, false, true}));

  std::optional<int> exitStatus;
  // Replaces the model's exit with a recorder, so that the close entry does not end the test
  // process.
  m_model->setExitForTesting([&](int status) { exitStatus = status; });
  // Only a click on the last entry ends the agent.
  for (int id : {1, DBusMenu::kCloseEntry}) {
    QDBusMessage event =
        QDBusMessage::createMethodCall(m_agent.baseService(), "/MenuBar", kMenuInterface, "Event");
    // The argument types are part of the call: id, event name, a variant with the event's data and
    // an unsigned timestamp, hence the QDBusVariant and the `0u`.
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QString())) << 0u;
    EXPECT_EQ(callAndWait(m_host, event).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(exitStatus.has_value(), id == DBusMenu::kCloseEntry);
  }
  EXPECT_EQ(exitStatus, 0);
}

TEST_F(StatusNotifierItemTest, TheMenuFollowsTheDefaultDevice) {
  uint revisionBefore = 0;
  {
    QDBusMessage call = QDBusMessage::createMethodCall(m_agent.baseService(), "/MenuBar",
                                                       kMenuInterface, "GetLayout");
    call << 0 << -1 << QStringList();
    // Calls GetLayout directly because menuLayout() returns only the tree and drops the revision.
    revisionBefore = callAndWait(m_host, call).arguments().value(0).toUInt();
  }
  std::optional<uint> announced;
  // A signal for another parent than the root is recorded as 0, which can never exceed
  // revisionBefore, so the comparison below fails for it.
  QObject::connect(m_menu.get(), &DBusMenu::LayoutUpdated,
                   [&](uint revision, int parent) { announced = parent == 0 ? revision : 0; });

  m_audio.library.plug(testing::builtInSpeakers(5));
  // Runs the work queued by the plug before device 5 is made the default.
  m_audio.mainQueue.runPending();
  m_audio.selectDefault(5);
  processEventsUntil([&] { return announced.has_value(); });
  EXPECT_GT(announced.value_or(0), revisionBefore);
  // Child 2 is the name line, the third after the heading and the manufacturer. value() yields an
  // empty layout when the menu is shorter, so the check fails without a crash.
  EXPECT_EQ(menuLayout().children.value(2).properties.value("label").toString(),
            "Nome: Alto-falantes");
}

TEST_F(StatusNotifierItemTest, RegistersWithEveryWatcherThatAppears) {
  WatcherStandIn firstWatcher;
  QDBusConnection watcherBus =
      QDBusConnection::connectToBus(QString::fromStdString(m_bus.address()), "watcher");
  // The object comes before the service name: whoever reacts to the name can call the path at
  // once.
  ASSERT_TRUE(watcherBus.registerVirtualObject("/StatusNotifierWatcher", &firstWatcher));
  ASSERT_TRUE(watcherBus.registerService(kWatcherService));

  StatusNotifierRegistration registration(m_agent, "/StatusNotifierItem");
  registration.start();
  EXPECT_TRUE(registration.hostRegistered());
  processEventsUntil([&] { return !firstWatcher.registered().isEmpty(); });
  // By object path: the watcher names the item after the agent's connection.
  EXPECT_EQ(firstWatcher.registered(), QStringList({"/StatusNotifierItem"}));

  std::vector<bool> hostChanges;
  // Connected after start(), so the first watcher's arrival is not in the list and the later
  // comparison sees only the loss and the return.
  QObject::connect(&registration, &StatusNotifierRegistration::hostRegisteredChanged,
                   [&](bool registered) { hostChanges.push_back(registered); });
  // The status area ends: its watcher leaves the bus.
  watcherBus.unregisterService(kWatcherService);
  watcherBus.unregisterObject("/StatusNotifierWatcher");
  processEventsUntil([&] { return !hostChanges.empty(); });
  EXPECT_FALSE(registration.hostRegistered());

  // It starts again, or another one starts: the padlock registers with it.
  WatcherStandIn secondWatcher;
  ASSERT_TRUE(watcherBus.registerVirtualObject("/StatusNotifierWatcher", &secondWatcher));
  ASSERT_TRUE(watcherBus.registerService(kWatcherService));
  processEventsUntil([&] { return !secondWatcher.registered().isEmpty(); });
  EXPECT_EQ(secondWatcher.registered(), QStringList({"/StatusNotifierItem"}));
  // Waited for separately, because the recorded registration does not yet prove that the host
  // state has been read.
  processEventsUntil([&] { return registration.hostRegistered(); });
  EXPECT_EQ(hostChanges, std::vector<bool>({false, true}));
  watcherBus.unregisterObject("/StatusNotifierWatcher");
}

}  // namespace
}  // namespace proctor
