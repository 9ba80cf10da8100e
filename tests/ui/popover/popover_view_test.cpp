// The QML view rendered offscreen with a fixture device: texts, colours, fonts and the button.
#include <QCoreApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QMutex>
#include <QPalette>
#include <QQuickItem>
#include <QQuickView>
#include <QStringList>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>

#include "support/captured_output.h"
#include "ui/audio_fixture.h"
#include "ui/gui_application.h"
#include "ui/popover/popover_model.h"
#include "ui/popover/popover_window.h"
#include "ui/qt_printers.h"

namespace proctor {
namespace {

using testing::AudioFixture;
using testing::builtInSpeakers;
using ::testing::IsEmpty;
using testing::usbHeadset;

// Qt's warnings while a test runs; the view must load and render without any.
QMutex warningsMutex;
QStringList warnings;

void recordWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // The offscreen platform of these tests cannot grab the pointer; a display can.
  if (message == QStringLiteral("This plugin does not support grabbing the mouse")) {
    return;
  }
  if (type != QtDebugMsg && type != QtInfoMsg) {
    QMutexLocker lock(&warningsMutex);
    warnings.append(message);
  }
}

void collectItems(QQuickItem* item, QList<QQuickItem*>& items) {
  items.append(item);
  for (QQuickItem* child : item->childItems()) {
    collectItems(child, items);
  }
}

QList<QQuickItem*> itemsOf(QQuickItem* root) {
  QList<QQuickItem*> items;
  collectItems(root, items);
  return items;
}

// The visible text items, the button's label included, in tree order.
QList<QQuickItem*> textItemsOf(QQuickItem* root) {
  QList<QQuickItem*> texts;
  for (QQuickItem* item : itemsOf(root)) {
    if (item->inherits("QQuickText") && item->isVisible()) {
      texts.append(item);
    }
  }
  return texts;
}

QStringList textsOf(QQuickItem* root) {
  QStringList texts;
  for (QQuickItem* item : textItemsOf(root)) {
    if (!item->property("text").toString().isEmpty()) {
      texts.append(item->property("text").toString());
    }
  }
  return texts;
}

// Colours as "#rrggbb", as they are drawn.
QString colorAt(const QImage& image, QPoint point) {
  return image.pixelColor(point).name();
}

QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
  for (QQuickItem* item : itemsOf(root)) {
    if (item->objectName() == objectName) {
      return item;
    }
  }
  return nullptr;
}

// Where rendered images are kept for a person to look at.
QString imagePath(const QString& name) {
  const QString directory =
      qEnvironmentVariable("PROCTOR_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/tests/shell");
  QDir().mkpath(directory);
  return directory + QLatin1Char('/') + name;
}

class PopoverViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureOffscreenApplication();
    warnings.clear();
    m_previousHandler = qInstallMessageHandler(recordWarnings);
  }
  void TearDown() override {
    qInstallMessageHandler(m_previousHandler);
    EXPECT_THAT(warnings, IsEmpty());
  }

  // Opens the popover and renders its first frame.
  QImage open(PopoverWindow& popover) {
    popover.showAt(QPoint(0, 0));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&popover.viewForTesting()));
    return popover.viewForTesting().grabWindow();
  }

  testing::CapturedOutput m_output;
  AudioFixture m_audio;
  QtMessageHandler m_previousHandler = nullptr;
};

TEST_F(PopoverViewTest, ShowsEveryTextOfTheCardAndTheButton) {
  m_audio.registry.approves = false;
  m_audio.start({usbHeadset()});
  PopoverWindow popover(m_audio.monitor);
  ASSERT_NE(popover.rootItem(), nullptr);
  const QImage image = open(popover);
  ASSERT_TRUE(image.save(imagePath(QStringLiteral("popover_light.png"))));
  EXPECT_EQ(image.size(), kPopoverSize);

  EXPECT_EQ(
      textsOf(popover.rootItem()),
      QStringList({QStringLiteral(" Saída de Audio Padrão"), QStringLiteral("Fabricante:"),
                   QStringLiteral("Acústica Ltda"), QStringLiteral("Nome:"),
                   QStringLiteral("Fone de Ouvido Ação"), QStringLiteral("Modelo:"),
                   QStringLiteral("Headset:0D8C:0014"), QStringLiteral("VID:"),
                   QStringLiteral("0D8C"), QStringLiteral("DID:"), QStringLiteral("0014"),
                   QStringLiteral("Interface:"), QStringLiteral("USB"), QStringLiteral("Status:"),
                   QStringLiteral("Não Permitido"), QStringLiteral("Fechar Proctoring")}));

  // A real font draws the accented letters; without one Qt draws boxes and says nothing.
  for (QQuickItem* item : textItemsOf(popover.rootItem())) {
    SCOPED_TRACE(item->property("text").toString().toStdString());
    const QFont font = item->property("font").value<QFont>();
    EXPECT_FALSE(QFontInfo(font).family().isEmpty());
    const QFontMetrics metrics(font);
    for (char32_t letter : {U'í', U'ã', U'ú', U'ç'}) {
      EXPECT_TRUE(metrics.inFontUcs4(letter)) << static_cast<unsigned>(letter);
    }
    // Text drawn as boxes is far wider than the letters.
    EXPECT_LT(item->width(), 200);
  }
}

TEST_F(PopoverViewTest, DrawsTheCardWithItsBordersAndTheRoundedButtonInsideTheWindow) {
  m_audio.start({builtInSpeakers()});
  PopoverWindow popover(m_audio.monitor);
  ASSERT_NE(popover.rootItem(), nullptr);
  const QImage image = open(popover);
  const PopoverModel& model = popover.model();

  QQuickItem* cardFrame = findItem(popover.rootItem(), QStringLiteral("card"));
  ASSERT_NE(cardFrame, nullptr);
  // The card's background lies 10 inside its frame.
  const QRect card =
      cardFrame->mapRectToScene(cardFrame->boundingRect()).toRect().adjusted(10, 10, -10, -10);
  EXPECT_EQ(card.width(), 380);
  const QPoint middleLeft(card.left(), card.center().y());
  const QPoint middleRight(card.right(), card.center().y());
  const QPoint middleTop(card.center().x(), card.top());
  const QPoint middleBottom(card.center().x(), card.bottom());
  EXPECT_EQ(colorAt(image, QPoint(2, 2)), model.backgroundColor().name());
  EXPECT_EQ(colorAt(image, card.topLeft() - QPoint(1, 1)), model.backgroundColor().name());
  EXPECT_EQ(colorAt(image, card.bottomRight() - QPoint(4, 4)), model.cellBackgroundColor().name());
  EXPECT_EQ(colorAt(image, middleTop), model.highlightColor().name());
  EXPECT_EQ(colorAt(image, middleLeft), model.highlightColor().name());
  EXPECT_EQ(colorAt(image, middleBottom), model.cellShadowColor().name());
  EXPECT_EQ(colorAt(image, middleRight), model.cellShadowColor().name());
  // Where the bands cross, the highlight is drawn last.
  EXPECT_EQ(colorAt(image, card.topRight()), model.highlightColor().name());
  EXPECT_EQ(colorAt(image, card.bottomLeft()), model.highlightColor().name());
  EXPECT_EQ(colorAt(image, card.bottomRight()), model.cellShadowColor().name());

  QQuickItem* button = findItem(popover.rootItem(), QStringLiteral("closeButton"));
  ASSERT_NE(button, nullptr);
  const QRect buttonRect = button->mapRectToScene(button->boundingRect()).toRect();
  EXPECT_TRUE(QRect(QPoint(), kPopoverSize).contains(buttonRect));
  EXPECT_GT(buttonRect.top(), card.bottom());
  // Rounded: the corners show the popover's background, the middle of the edges the button.
  const QColor buttonColor = button->property("palette").value<QPalette>().color(QPalette::Button);
  EXPECT_EQ(colorAt(image, buttonRect.topLeft()), model.backgroundColor().name());
  EXPECT_EQ(colorAt(image, buttonRect.bottomRight()), model.backgroundColor().name());
  EXPECT_EQ(colorAt(image, QPoint(buttonRect.center().x(), buttonRect.top() + 1)),
            buttonColor.name());
}

TEST_F(PopoverViewTest, FollowsTheDefaultDevice) {
  m_audio.start({usbHeadset(42), builtInSpeakers(1)});
  PopoverWindow popover(m_audio.monitor);
  ASSERT_NE(popover.rootItem(), nullptr);
  open(popover);
  EXPECT_TRUE(textsOf(popover.rootItem()).contains(QStringLiteral("Permitido")));

  m_audio.selectDefault(1);
  QCoreApplication::processEvents();
  const QStringList texts = textsOf(popover.rootItem());
  EXPECT_TRUE(texts.contains(QStringLiteral("Alto-falantes")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Built-In")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Não Permitido")));
  EXPECT_FALSE(texts.contains(QStringLiteral("0D8C")));
}

TEST_F(PopoverViewTest, TheButtonEndsTheProcessWithoutClosingThePopover) {
  m_audio.start({builtInSpeakers()});
  PopoverWindow popover(m_audio.monitor);
  ASSERT_NE(popover.rootItem(), nullptr);
  open(popover);
  std::optional<int> status;
  popover.model().setExitForTesting([&status](int code) { status = code; });

  QQuickItem* button = findItem(popover.rootItem(), QStringLiteral("closeButton"));
  ASSERT_NE(button, nullptr);
  const QPoint centre = button->mapToScene(button->boundingRect().center()).toPoint();
  QTest::mouseClick(&popover.viewForTesting(), Qt::LeftButton, {}, centre);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(popover.isShown());
}

TEST_F(PopoverViewTest, AClickOutsideClosesThePopover) {
  m_audio.start({builtInSpeakers()});
  PopoverWindow popover(m_audio.monitor);
  open(popover);
  int dismissed = 0;
  popover.setDismissHandler([&dismissed] { ++dismissed; });

  QTest::mouseClick(&popover.viewForTesting(), Qt::LeftButton, {}, QPoint(200, 250));
  EXPECT_TRUE(popover.isShown());
  // As the pointer grab delivers a press on another window.
  QMouseEvent outside(QEvent::MouseButtonPress, QPointF(450, 250), QPointF(450, 250),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&popover.viewForTesting(), &outside);
  EXPECT_FALSE(popover.isShown());
  EXPECT_EQ(dismissed, 1);
}

// Qt Quick Controls take their text colours from the platform theme, which an offscreen test
// cannot switch; the four colours of the layout come from the application palette.
TEST_F(PopoverViewTest, DrawsTheColoursOfADarkPalette) {
  const QPalette original = QGuiApplication::palette();
  QPalette dark(QColor(0x3a, 0x3a, 0x3a), QColor(0x2b, 0x2b, 0x2b));
  QGuiApplication::setPalette(dark);

  m_audio.start({usbHeadset()});
  PopoverWindow popover(m_audio.monitor);
  ASSERT_NE(popover.rootItem(), nullptr);
  const QImage image = open(popover);
  QQuickItem* cardFrame = findItem(popover.rootItem(), QStringLiteral("card"));
  ASSERT_NE(cardFrame, nullptr);
  const QRect card =
      cardFrame->mapRectToScene(cardFrame->boundingRect()).toRect().adjusted(10, 10, -10, -10);
  EXPECT_EQ(colorAt(image, QPoint(2, 2)), dark.color(QPalette::Mid).name());
  EXPECT_EQ(colorAt(image, card.bottomRight() - QPoint(4, 4)), dark.color(QPalette::Window).name());
  EXPECT_EQ(colorAt(image, card.topLeft()), dark.color(QPalette::Light).name());
  EXPECT_EQ(colorAt(image, card.bottomRight()), dark.color(QPalette::Shadow).name());

  QGuiApplication::setPalette(original);
}

}  // namespace
}  // namespace proctor
