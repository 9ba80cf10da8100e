// The popover's model over a real output device monitor: what it reads, when, and the palette.
#include "ui/popover/popover_model.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <optional>

#include "support/captured_output.h"
#include "ui/audio_fixture.h"
#include "ui/gui_application.h"
#include "ui/qt_printers.h"

namespace proctor {
namespace {

using testing::AudioFixture;
using testing::builtInSpeakers;
using testing::usbHeadset;

// Each test gets its own audio fixture and starts it with the devices it needs before building a
// model on the monitor. The application is shared by the whole binary, so a changed palette has to
// be put back.
class PopoverModelTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureOffscreenApplication(); }

  testing::CapturedOutput m_output;
  AudioFixture m_audio;
};

TEST_F(PopoverModelTest, ReadsTheDefaultDevice) {
  m_audio.start({usbHeadset()});
  PopoverModel model(m_audio.monitor);
  EXPECT_EQ(model.device().manufacturer, QStringLiteral("Acústica Ltda"));
  EXPECT_EQ(model.device().name, QStringLiteral("Fone de Ouvido Ação"));
  EXPECT_EQ(model.device().model, QStringLiteral("Headset:0D8C:0014"));
  EXPECT_EQ(model.device().vendorId, QStringLiteral("0D8C"));
  EXPECT_EQ(model.device().deviceId, QStringLiteral("0014"));
  EXPECT_EQ(model.device().transport, QStringLiteral("USB"));
  EXPECT_TRUE(model.device().allowed);
}

TEST_F(PopoverModelTest, FollowsAChangeOfTheDefaultDeviceOnceItHasHappened) {
  // The first device listed starts as the default; the numbers are the ids that selectDefault
  // takes.
  m_audio.start({usbHeadset(42), builtInSpeakers(1)});
  PopoverModel model(m_audio.monitor);
  QSignalSpy changed(&model, &PopoverModel::deviceChanged);

  m_audio.selectDefault(1);
  // The monitor announced before assigning; the model reads after the announcing code ends.
  EXPECT_EQ(changed.count(), 0);
  // The model's deferred read runs from the event loop, so the new values and the signal appear
  // only here.
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(model.device().name, QStringLiteral("Alto-falantes"));
  EXPECT_EQ(model.device().manufacturer, QStringLiteral("Placa de Som"));
  // Missing identifiers read as empty strings, not as a placeholder text.
  EXPECT_EQ(model.device().vendorId, QString());
  EXPECT_EQ(model.device().deviceId, QString());
  EXPECT_EQ(model.device().transport, QStringLiteral("Built-In"));
  EXPECT_FALSE(model.device().allowed);  // a device without identifiers is never checked

  // Selecting the same device again announces, but nothing shown changes.
  m_audio.selectDefault(1);
  QCoreApplication::processEvents();
  // The model reads again but compares with what it already holds; an equal result emits no
  // signal.
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(PopoverModelTest, ReReadsOnListChangesToo) {
  // Set before start, so that the headset is already refused when the model first reads it.
  m_audio.registry.approves = false;
  m_audio.start({usbHeadset(42)});
  PopoverModel model(m_audio.monitor);
  QSignalSpy changed(&model, &PopoverModel::deviceChanged);
  EXPECT_FALSE(model.device().allowed);

  // A change of the record itself is not announced by the monitor...
  m_audio.monitor.defaultAudioDevice().get()->allowed().set(true);
  QCoreApplication::processEvents();
  EXPECT_FALSE(model.device().allowed);
  EXPECT_EQ(changed.count(), 0);

  // ...and shows with the monitor's next announcement, here a device joining the list.
  m_audio.library.plug(builtInSpeakers(1));
  QCoreApplication::processEvents();
  // The default device is still the headset: the new speakers only trigger the reading that picks
  // up the flag set above.
  EXPECT_TRUE(model.device().allowed);
  EXPECT_EQ(changed.count(), 1);
}

// Two kinds of not knowing are kept apart: a device that reports no transport code shows
// "Desconhecido", while a code that is reported but not recognised shows "Unknown", just as the
// explicit unknown code does.
TEST_F(PopoverModelTest, ShowsTheTransportKindOrDesconhecido) {
  struct Case {
    std::optional<std::uint32_t> code;
    const char* shown;
  };
  const Case cases[] = {
      {std::nullopt, "Desconhecido"},
      {kTransportUnknown, "Unknown"},
      {0x12345678, "Unknown"},
      {kTransportBuiltIn, "Built-In"},
      {kTransportBluetoothLe, "Bluetooth LE"},
      {kTransportHdmi, "HDMI"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.shown);
    // A fresh fixture for each case, because every case starts the monitor with a different
    // device.
    AudioFixture audio;
    AudioDeviceReadings readings = builtInSpeakers();
    readings.transportCode = testCase.code;
    audio.start({readings});
    EXPECT_EQ(PopoverModel(audio.monitor).device().transport, QString::fromUtf8(testCase.shown));
  }
}

TEST_F(PopoverModelTest, TakesTheFourColoursFromThePaletteAndFollowsIt) {
  m_audio.start({builtInSpeakers()});
  PopoverModel model(m_audio.monitor);
  // Kept for comparison and to be restored at the end, since the palette belongs to the
  // application and not to this test.
  const QPalette original = QGuiApplication::palette();
  EXPECT_EQ(model.colors().background, original.color(QPalette::Mid));
  EXPECT_EQ(model.colors().cellBackground, original.color(QPalette::Window));
  EXPECT_EQ(model.colors().cellShadow, original.color(QPalette::Shadow));
  EXPECT_EQ(model.colors().highlight, original.color(QPalette::Light));
  EXPECT_EQ(model.colors().loudspeakerIcon, QStringLiteral(":/proctor/shell/loudspeaker_dark.png"));

  QSignalSpy changed(&model, &PopoverModel::paletteChanged);
  // The two colours are the button and the window; QPalette derives the other roles, such as Mid,
  // Light and Shadow, from them. The test therefore compares with the palette's own answers
  // instead of fixed values.
  QPalette dark(QColor(0x35, 0x35, 0x35), QColor(0x2a, 0x2a, 0x2a));
  dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
  QGuiApplication::setPalette(dark);
  QCoreApplication::processEvents();
  // At least one signal is required, not exactly one, so the model may announce a single palette
  // change more than once.
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(model.colors().background, dark.color(QPalette::Mid));
  EXPECT_EQ(model.colors().cellBackground, dark.color(QPalette::Window));
  EXPECT_EQ(model.colors().cellShadow, dark.color(QPalette::Shadow));
  EXPECT_EQ(model.colors().highlight, dark.color(QPalette::Light));
  // The icon contrasts with the palette: the light picture goes with dark colours and the dark one
  // with light colours.
  EXPECT_EQ(model.colors().loudspeakerIcon,
            QStringLiteral(":/proctor/shell/loudspeaker_light.png"));

  QGuiApplication::setPalette(original);
  QCoreApplication::processEvents();
  EXPECT_EQ(model.colors().cellBackground, original.color(QPalette::Window));
}

TEST_F(PopoverModelTest, CloseProctoringExitsWithStatusZero) {
  m_audio.start({builtInSpeakers()});
  PopoverModel model(m_audio.monitor);
  // Empty until the exit function is called, so a call with 0 can be told from no call at all.
  std::optional<int> status;
  // Stands in for the real exit, which would end the test program itself.
  model.setExitForTesting([&status](int code) { status = code; });
  // Counted after the fixture has started, so that only lines written by closeProctoring can make
  // a difference.
  const std::size_t linesBefore = m_output.lines().size();
  model.closeProctoring();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(m_output.lines().size(), linesBefore);  // nothing goes to the host
}

}  // namespace
}  // namespace proctor
