// The popover rendered offscreen with a fixture device: texts, colours, fonts and the button.
#include <unistd.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMutex>
#include <QPalette>
#include <QStringList>
#include <QTest>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

#include "support/captured_output.h"
#include "support/test_time.h"
#include "ui/audio_fixture.h"
#include "ui/gui_application.h"
#include "ui/popover/content_view.h"
#include "ui/popover/popover_model.h"
#include "ui/popover/popover_window.h"
#include "ui/qt_printers.h"

namespace proctor {
namespace {

using testing::AudioFixture;
using testing::builtInSpeakers;
using ::testing::Each;
using ::testing::IsEmpty;
using testing::usbHeadset;

// Qt's warnings while a test runs; the view must build and render without any.
QMutex warningsMutex;
// Emptied in SetUp, filled by recordWarnings and checked in TearDown; Qt may call a message
// handler from any thread, hence the mutex.
QStringList warnings;

void recordWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // What the offscreen platform of these tests cannot do for a popup; a display can.
  static const QStringList kOffscreenLimits = {
      QStringLiteral("This plugin does not support raise()"),
      QStringLiteral("This plugin does not support grabbing the keyboard"),
      QStringLiteral("This plugin does not support grabbing the mouse"),
  };
  // Only an exact match is let through, so a longer or reworded message still counts as a warning.
  if (kOffscreenLimits.contains(message)) {
    return;
  }
  // Warnings and critical messages are recorded; debug and info messages are dropped and not
  // printed, since this handler replaces the previous one.
  if (type != QtDebugMsg && type != QtInfoMsg) {
    QMutexLocker lock(&warningsMutex);
    warnings.append(message);
  }
}

// The shown texts, the button's label included, in layout order.
QStringList textsOf(const QWidget& root) {
  QStringList texts;
  // The search goes through the object tree, each parent before its children and siblings in child
  // order, so the result depends on the order in which the view adds its widgets.
  for (const QWidget* widget : root.findChildren<QWidget*>()) {
    // A widget is visible only if its ancestors are too, so before the popover is shown the list
    // is empty.
    if (!widget->isVisible()) {
      continue;
    }
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
      // QLabel returns the text as it was set, with any markup still in it, which is what the
      // verbatim test relies on.
      text = label->text();
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
      text = button->text();
    }
    // Empty labels leave no entry, so a device without identifiers gives a shorter list rather
    // than blank items.
    if (!text.isEmpty()) {
      texts.append(text);
    }
  }
  return texts;
}

QRect geometryIn(const QWidget& window, const QWidget& widget) {
  // The window must be an ancestor of the widget, as mapTo requires. The result is in window
  // coordinates, which are also the pixel coordinates of the grabbed image when one logical pixel
  // is one image pixel.
  return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size());
}

// Colours as "#rrggbb", as they are drawn.
QString colorAt(const QImage& image, QPoint point) {
  // name() leaves out alpha, so only red, green and blue are compared.
  return image.pixelColor(point).name();
}

// Where rendered images are kept for a person to look at.
QString imagePath(const QString& name) {
  // Without the variable the images go below the system's temporary directory.
  const QString directory =
      qEnvironmentVariable("PROCTOR_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/tests/ui");
  // Creates missing parents too. The result is not looked at here; a directory that cannot be
  // written shows up when the caller asserts that the image was saved.
  QDir().mkpath(directory);
  return directory + QLatin1Char('/') + name;
}

// Accepts TCP connections on a loopback port, to tell whether anything tried to reach it.
class LoopbackListener {
 public:
  // Non-blocking, so that connected() can poll without waiting for a client.
  LoopbackListener() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    // The port stays zero, which lets the kernel pick a free one; getsockname below writes the
    // chosen port back into this structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Each step needs the one before it, and the first failure stops the chain. The port then
    // stays 0 and the destructor still closes a socket that was opened.
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_socket, 4) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback interface";
      return;
    }
    m_port = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (m_socket >= 0) {
      ::close(m_socket);
    }
  }
  // The object owns the descriptor; a copy would close it a second time.
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return m_port; }
  // True when a client has connected since the last call.
  bool connected() {
    // Takes one waiting connection per call. The kernel completes the handshake by itself, so a
    // client counts even if it connected between two calls and has sent nothing.
    const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return false;
    }
    ::close(client);
    return true;
  }

 private:
  int m_socket;
  int m_port = 0;
};

// Runs each test with recordWarnings installed. A popover is a local of the test body and is
// destroyed before TearDown, so warnings from its destruction are caught as well.
class PopoverViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the handler is installed, so that messages from creating the application itself
    // are not held against the test.
    testing::ensureOffscreenApplication();
    warnings.clear();
    m_previousHandler = qInstallMessageHandler(recordWarnings);
  }
  void TearDown() override {
    // The previous handler is restored before the check, so the list no longer grows while it is
    // read. TearDown also runs after a failed ASSERT in the body.
    qInstallMessageHandler(m_previousHandler);
    EXPECT_THAT(warnings, IsEmpty());
  }

  // Opens the popover and renders its first frame.
  QImage open(PopoverWindow& popover) {
    popover.showAt(QPoint(0, 0));
    // Showing a window is asynchronous; waiting for its exposure lets the layout settle before the
    // frame is taken.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&popover));
    return popover.grab().toImage();
  }

  testing::CapturedOutput m_output;
  AudioFixture m_audio;
  QtMessageHandler m_previousHandler = nullptr;
};

TEST_F(PopoverViewTest, ShowsEveryTextOfTheCardAndTheButton) {
  // The refusal has to be in place before start for the status text to read "Não Permitido".
  m_audio.registry.approves = false;
  m_audio.start({usbHeadset()});
  PopoverWindow popover(m_audio.monitor);
  const QImage image = open(popover);
  // Saved before the comparisons, so the picture is there to look at when one of them fails.
  ASSERT_TRUE(image.save(imagePath(QStringLiteral("popover_light.png"))));
  EXPECT_EQ(image.size(), kPopoverSize);

  EXPECT_EQ(
      textsOf(popover),
      QStringList({QStringLiteral(" Saída de Audio Padrão"), QStringLiteral("Fabricante:"),
                   QStringLiteral("Acústica Ltda"), QStringLiteral("Nome:"),
                   QStringLiteral("Fone de Ouvido Ação"), QStringLiteral("Modelo:"),
                   QStringLiteral("Headset:0D8C:0014"), QStringLiteral("VID:"),
                   QStringLiteral("0D8C"), QStringLiteral("DID:"), QStringLiteral("0014"),
                   QStringLiteral("Interface:"), QStringLiteral("USB"), QStringLiteral("Status:"),
                   QStringLiteral("Não Permitido"), QStringLiteral("Fechar Proctoring")}));

  // A real font draws the accented letters; without one Qt draws boxes and says nothing.
  for (const QWidget* widget : popover.findChildren<QWidget*>()) {
    const QFont font = widget->font();
    EXPECT_FALSE(QFontInfo(font).family().isEmpty());
    const QFontMetrics metrics(font);
    // These letters occur in the fixed labels and in the headset's texts. The check covers every
    // child widget, because each may have a font of its own.
    for (char32_t letter : {U'í', U'ã', U'ú', U'ç'}) {
      EXPECT_TRUE(metrics.inFontUcs4(letter)) << static_cast<unsigned>(letter);
    }
  }
  // Text drawn as boxes is far wider than the letters.
  EXPECT_LT(QFontMetrics(popover.font()).horizontalAdvance(QStringLiteral("Fone de Ouvido Ação")),
            200);
}

// A Bluetooth device's name is whatever its owner set: it is data, never markup.
TEST_F(PopoverViewTest, ShowsMarkupInADeviceTextVerbatimAndFetchesNothing) {
  // Must be listening before the markup is built, since the port becomes part of the device name.
  LoopbackListener listener;
  const std::string markup =
      "<b>x</b><img src=\"http://127.0.0.1:" + std::to_string(listener.port()) + "/\">";
  AudioDeviceReadings readings = usbHeadset();
  readings.name = markup;
  readings.manufacturer = "<i>Acústica</i>";
  m_audio.start({readings});
  PopoverWindow popover(m_audio.monitor);
  open(popover);

  const QStringList texts = textsOf(popover);
  EXPECT_TRUE(texts.contains(QString::fromStdString(markup))) << texts.join(u'|').toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("<i>Acústica</i>")));
  std::vector<Qt::TextFormat> formats;
  for (const QLabel* label : popover.findChildren<QLabel*>()) {
    // The formats are gathered first so that a single failure shows all of them. Plain text is
    // required explicitly, because QLabel's default format guesses whether a string is rich text.
    formats.push_back(label->textFormat());
  }
  EXPECT_THAT(formats, Each(Qt::PlainText));

  bool fetched = false;
  const QDeadlineTimer deadline(1000);
  // A passing test waits the full second, since absence can only be shown by waiting; a fetch ends
  // the loop early. Events run between the polls because a load started by a label would need the
  // event loop to progress.
  while (!fetched && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    fetched = listener.connected();
  }
  EXPECT_FALSE(fetched) << "the popover fetched the address in the device name";
}

TEST_F(PopoverViewTest, DrawsTheCardWithItsBordersAndTheRoundedButtonInsideTheWindow) {
  m_audio.start({builtInSpeakers()});
  PopoverWindow popover(m_audio.monitor);
  const QImage image = open(popover);
  const PopoverModel::Colors& colors = popover.model().colors();

  const QRect card = geometryIn(popover, popover.contentView().cardForTesting());
  EXPECT_EQ(card.width(), 380);
  const QPoint middleLeft(card.left(), card.center().y());
  // QRect's right() and bottom() are the last pixels inside: a card 380 wide starting at x has its
  // right edge at x + 379. The sampled points therefore lie on the border bands and not beside
  // them.
  const QPoint middleRight(card.right(), card.center().y());
  const QPoint middleTop(card.center().x(), card.top());
  const QPoint middleBottom(card.center().x(), card.bottom());
  EXPECT_EQ(colorAt(image, QPoint(2, 2)), colors.background.name());
  // One pixel diagonally outside the card, so the highlight must not spill over its edge.
  EXPECT_EQ(colorAt(image, card.topLeft() - QPoint(1, 1)), colors.background.name());
  // Four pixels in from the corner is clear of the shadow bands and of the texts.
  EXPECT_EQ(colorAt(image, card.bottomRight() - QPoint(4, 4)), colors.cellBackground.name());
  EXPECT_EQ(colorAt(image, middleTop), colors.highlight.name());
  EXPECT_EQ(colorAt(image, middleLeft), colors.highlight.name());
  EXPECT_EQ(colorAt(image, middleBottom), colors.cellShadow.name());
  EXPECT_EQ(colorAt(image, middleRight), colors.cellShadow.name());
  // Where the bands cross, the highlight is drawn last.
  EXPECT_EQ(colorAt(image, card.topRight()), colors.highlight.name());
  EXPECT_EQ(colorAt(image, card.bottomLeft()), colors.highlight.name());
  // Only the bottom and trailing bands meet here, both in the shadow colour, so there is no
  // highlight to cover them.
  EXPECT_EQ(colorAt(image, card.bottomRight()), colors.cellShadow.name());

  const QWidget& button = popover.contentView().closeButtonForTesting();
  const QRect buttonRect = geometryIn(popover, button);
  // The rectangle starts at the window's origin; the button must lie wholly inside it and, by the
  // next check, below the card.
  EXPECT_TRUE(QRect(QPoint(), kPopoverSize).contains(buttonRect));
  EXPECT_GT(buttonRect.top(), card.bottom());
  // Rounded: the corners show the popover's background, the middle of the edges the button.
  const QColor buttonColor = button.palette().color(QPalette::Button);
  EXPECT_EQ(colorAt(image, buttonRect.topLeft()), colors.background.name());
  EXPECT_EQ(colorAt(image, buttonRect.bottomRight()), colors.background.name());
  // Sampled one row below the top edge, at half width, where the rounding does not reach.
  EXPECT_EQ(colorAt(image, QPoint(buttonRect.center().x(), buttonRect.top() + 1)),
            buttonColor.name());
}

TEST_F(PopoverViewTest, FollowsTheDefaultDevice) {
  m_audio.start({usbHeadset(42), builtInSpeakers(1)});
  PopoverWindow popover(m_audio.monitor);
  open(popover);
  // The list compares whole entries, so "Não Permitido" would not satisfy this check.
  EXPECT_TRUE(textsOf(popover).contains(QStringLiteral("Permitido")));

  m_audio.selectDefault(1);
  // Needed because the model reads the new default from the event loop, after the monitor's
  // announcement.
  QCoreApplication::processEvents();
  const QStringList texts = textsOf(popover);
  EXPECT_TRUE(texts.contains(QStringLiteral("Alto-falantes")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Built-In")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Não Permitido")));
  // The headset's vendor id must be gone, which shows that the old value was cleared and not
  // merely joined by new ones.
  EXPECT_FALSE(texts.contains(QStringLiteral("0D8C")));
}

TEST_F(PopoverViewTest, TheButtonEndsTheProcessWithoutClosingThePopover) {
  m_audio.start({builtInSpeakers()});
  PopoverWindow popover(m_audio.monitor);
  open(popover);
  std::optional<int> status;
  // Must be replaced before the click, or the button would end the test program.
  popover.model().setExitForTesting([&status](int code) { status = code; });

  QWidget& button = popover.contentView().closeButtonForTesting();
  QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
  EXPECT_EQ(status, 0);
  // Ending the process is the button's only effect: it does not hide the popover first.
  EXPECT_TRUE(popover.isShown());
}

TEST_F(PopoverViewTest, AClickOutsideOrEscapeClosesThePopover) {
  m_audio.start({builtInSpeakers()});
  PopoverWindow popover(m_audio.monitor);
  open(popover);
  int dismissed = 0;
  popover.setDismissHandler([&dismissed] { ++dismissed; });

  // A click inside, away from the button, must leave the popover open and the handler uncalled.
  QTest::mouseClick(&popover, Qt::LeftButton, {}, QPoint(200, 250));
  EXPECT_TRUE(popover.isShown());
  // The popup holds the pointer: a press anywhere else reaches it outside its bounds.
  QTest::mousePress(&popover, Qt::LeftButton, {}, QPoint(450, 250));
  EXPECT_FALSE(popover.isShown());
  EXPECT_EQ(dismissed, 1);

  // The same window is opened again after a dismissal, and the count must go up by exactly one
  // each time.
  open(popover);
  QTest::keyClick(&popover, Qt::Key_Escape);
  EXPECT_FALSE(popover.isShown());
  EXPECT_EQ(dismissed, 2);

  // Closing it from the icon is no dismissal.
  open(popover);
  // Hides the popover without calling the dismiss handler, so the handler's owner hears only of
  // closings it did not ask for.
  popover.hideOnRequest();
  EXPECT_FALSE(popover.isShown());
  EXPECT_EQ(dismissed, 2);
}

// Where no click outside reaches it (a Wayland compositor's own surfaces), the popover still
// goes: after its idle time without pointer activity in it, and on Escape when it has the focus.
TEST_F(PopoverViewTest, ClosesItselfWhenLeftAloneAndPointerActivityKeepsItOpen) {
  using namespace std::chrono_literals;
  m_audio.start({builtInSpeakers()});
  // Both ways of dismissal are run through the same steps; the idle time and Escape must work in
  // each.
  for (const auto dismissal :
       {PopoverWindow::Dismissal::pointerGrab, PopoverWindow::Dismissal::focus}) {
    SCOPED_TRACE(dismissal == PopoverWindow::Dismissal::focus ? "focus" : "pointer grab");
    PopoverWindow popover(m_audio.monitor, dismissal);
    // Much longer than the steps below, which together outlast it.
    popover.setIdleTimeoutForTesting(testing::scaled(1000ms));
    int dismissed = 0;
    popover.setDismissHandler([&dismissed] { ++dismissed; });
    open(popover);

    // Movement over the card, a child of the window, counts as activity.
    QWidget& card = popover.contentView().cardForTesting();
    // At a time scale of 1 this makes 8 steps of 150 ms, 1200 ms in all, which is more than the
    // 1000 ms idle time. Each pause alone is far shorter, so the popover survives only if every
    // movement restarts the timer.
    for (int step = 0; step < 8 * testing::timeScale(); ++step) {
      QTest::qWait(150);
      // The position changes with every step, so each one is a real movement and not a repeat of
      // the last.
      QTest::mouseMove(&card, QPoint(10 + step, 10));
      ASSERT_TRUE(popover.isShown()) << "closed despite the pointer moving in it";
    }
    // Now the pointer rests and the idle time runs out. The limit is five times that long to leave
    // room for a loaded machine, and the wait ends as soon as the popover is gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !popover.isShown(); },
                                static_cast<int>(testing::scaled(5000ms).count())));
    // Closing by idle time counts as a dismissal and calls the handler once.
    EXPECT_EQ(dismissed, 1);

    open(popover);
    QTest::keyClick(&popover, Qt::Key_Escape);
    EXPECT_FALSE(popover.isShown());
    EXPECT_EQ(dismissed, 2);
  }
}

TEST_F(PopoverViewTest, DrawsTheColoursOfADarkPalette) {
  const QPalette original = QGuiApplication::palette();
  QPalette dark(QColor(0x3a, 0x3a, 0x3a), QColor(0x2b, 0x2b, 0x2b));
  // Set before the popover is built, so this covers the colours read at construction; a change of
  // palette during use is covered by the model's test.
  QGuiApplication::setPalette(dark);

  m_audio.start({usbHeadset()});
  PopoverWindow popover(m_audio.monitor);
  const QImage image = open(popover);
  ASSERT_TRUE(image.save(imagePath(QStringLiteral("popover_dark.png"))));
  const QRect card = geometryIn(popover, popover.contentView().cardForTesting());
  EXPECT_EQ(colorAt(image, QPoint(2, 2)), dark.color(QPalette::Mid).name());
  EXPECT_EQ(colorAt(image, card.bottomRight() - QPoint(4, 4)), dark.color(QPalette::Window).name());
  // Two highlight bands meet at this corner and two shadow bands at the opposite one, so neither
  // check depends on the drawing order.
  EXPECT_EQ(colorAt(image, card.topLeft()), dark.color(QPalette::Light).name());
  EXPECT_EQ(colorAt(image, card.bottomRight()), dark.color(QPalette::Shadow).name());

  QGuiApplication::setPalette(original);
}

}  // namespace
}  // namespace proctor
