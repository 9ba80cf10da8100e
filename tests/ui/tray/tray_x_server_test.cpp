// The real agent in a real X server: the padlock docks in an XEmbed tray, a click opens the
// popover below it, the next click closes it, and the popover's button ends the agent.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "support/agent/agent_process.h"
#include "support/captured_output.h"
#include "ui/audio_fixture.h"
#include "ui/gui_application.h"
#include "ui/popover/content_view.h"
#include "ui/popover/popover_window.h"
#include "ui/qt_printers.h"
#include "ui/tray/x_session.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::waitUntil;
using testing::XSession;

constexpr char kPopoverTitle[] = "Proctoring";
constexpr QSize kIconSize(22, 22);

// Where the close button's centre lies in the popover, from the same view rendered offscreen:
// the layout does not depend on the device shown.
QPoint closeButtonOffset() {
  testing::ensureOffscreenApplication();
  testing::CapturedOutput quiet;
  testing::AudioFixture audio;
  audio.start({testing::builtInSpeakers()});
  PopoverWindow popover(audio.monitor);
  popover.showAt(QPoint(0, 0));
  const QWidget& button = popover.contentView().closeButtonForTesting();
  return button.mapTo(&popover, button.rect().center());
}

class TrayInXServerTest : public ::testing::TestWithParam<bool> {
 protected:
  bool popoverShown() { return m_x->mappedWindowNamed(kPopoverTitle).has_value(); }
  // Clicks the padlock and waits for the popover; returns its geometry.
  std::optional<QRect> openPopover() {
    m_x->click(m_icon.center());
    std::optional<QRect> popover;
    waitUntil([&] { return (popover = m_x->mappedWindowNamed(kPopoverTitle)).has_value(); }, 10s);
    return popover;
  }
  bool waitForPopoverClosed() {
    return waitUntil([&] { return !popoverShown(); }, 5s);
  }

  std::optional<XSession> m_x;
  QRect m_icon;
};

TEST_P(TrayInXServerTest, PadlockTogglesThePopoverAndItsButtonEndsTheAgent) {
  const QPoint buttonOffset = closeButtonOffset();
  m_x.emplace(XSession::Options{.windowManager = GetParam()});
  ASSERT_TRUE(m_x->ready());
  AgentProcess::Options options;
  options.environment = m_x->clientEnvironment();
  AgentProcess agent(options);
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  // The padlock outlives the host's end of standard input.
  agent.closeInput();

  ASSERT_TRUE(waitUntil(
      [&] {
        const auto icon = m_x->findMappedWindow("proctor-agent", kIconSize);
        m_icon = icon.value_or(QRect());
        return icon.has_value();
      },
      10s))
      << "the padlock never docked";
  EXPECT_LT(m_icon.bottom(), 24);  // in the tray along the top edge

  const auto popover = openPopover();
  ASSERT_TRUE(popover) << "a click on the padlock opened nothing";
  EXPECT_EQ(popover->size(), QSize(400, 500));
  // Right below the icon, or below the panel where the window manager reserves its strip.
  EXPECT_GT(popover->top(), m_icon.bottom());
  EXPECT_LE(popover->top(), 24);
  EXPECT_LE(popover->left(), m_icon.center().x());
  EXPECT_GE(popover->right(), m_icon.center().x());
  EXPECT_TRUE(m_x->screen().contains(*popover));

  m_x->click(m_icon.center());
  ASSERT_TRUE(waitForPopoverClosed()) << "a second click on the padlock did not close it";
  // The click that closed it must not open it again.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(popoverShown());

  ASSERT_TRUE(openPopover());
  m_x->click(QPoint(200, 600));
  ASSERT_TRUE(waitForPopoverClosed()) << "a click elsewhere did not close it";
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(popoverShown());

  const auto reopened = openPopover();
  ASSERT_TRUE(reopened);
  m_x->click(reopened->topLeft() + buttonOffset);
  EXPECT_EQ(agent.waitForExit(10s), 0);
  EXPECT_EQ(agent.standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Desktops,
                         TrayInXServerTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UnderOpenbox" : "WithoutWindowManager";
                         });

// A plain desktop without a status area: the agent says so once and still docks its padlock in
// an XEmbed tray that starts later.
TEST(TrayHostTest, WithoutATrayTheAgentWarnsAndDocksInOneStartedLater) {
  XSession x(XSession::Options{.trayHost = false});
  ASSERT_TRUE(x.ready());
  AgentProcess::Options options;
  options.environment = x.clientEnvironment();
  AgentProcess agent(options);
  const auto started = agent.waitForLog("Starting proctoring...");
  ASSERT_TRUE(started);
  EXPECT_TRUE(
      agent.waitForLog("No status area on this desktop: the padlock is not shown", 10s, *started));
  EXPECT_FALSE(agent.waitForLog("No graphical display: running without the status item", 0ms));

  ASSERT_TRUE(x.startTrayHost());
  EXPECT_TRUE(
      waitUntil([&] { return x.findMappedWindow("proctor-agent", kIconSize).has_value(); }, 10s))
      << "the padlock never docked in the tray started later";
  EXPECT_TRUE(agent.isRunning());
  EXPECT_EQ(agent.standardError(), "");
}

TEST(AgentStartupTest, ADisplayWithoutAnXServerLeavesTheAgentHeadless) {
  AgentProcess::Options options;
  options.environment = {"DISPLAY=:97"};
  AgentProcess agent(options);
  const auto started = agent.waitForLog("Starting proctoring...");
  ASSERT_TRUE(started);
  EXPECT_TRUE(
      agent.waitForLog("No graphical display: running without the status item", 10s, *started));
  EXPECT_TRUE(agent.waitForLog("qt.qpa.xcb: could not connect to display :97", 1s, 0, true));
  EXPECT_TRUE(agent.isRunning());
  EXPECT_EQ(agent.standardError(), "");
}

}  // namespace
}  // namespace proctor
