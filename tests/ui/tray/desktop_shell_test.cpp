// The real agent on real desktop panels (XFCE, LXQt, and KDE Plasma where it is installed), each
// in its own X server and session bus: the padlock appears in the panel's status area, one click
// opens the popover next to it, a click elsewhere closes it, one click later opens it again, and a
// panel that starts after the agent shows the padlock too. The figures it prints go into
// docs/benchmarks.md.
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

#include "support/agent/agent_process.h"
#include "support/test_time.h"
#include "ui/gui_application.h"
#include "ui/qt_printers.h"
#include "ui/tray/desktop_session.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::Desktop;
using testing::DesktopSession;

constexpr char kPopoverTitle[] = "Proctoring";
// How far from the padlock the popover's nearest edge may be.
constexpr int kNextToTheIcon = 64;

// Polls every 5 ms: the time to the popover is measured with it.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return testing::waitUntil(condition, timeout, 5ms);
}

// The gap between the popover and the icon, along the axis they are apart on.
int distance(const QRect& popover, const QRect& icon) {
  const int dx = std::max({0, popover.left() - icon.right(), icon.left() - popover.right()});
  const int dy = std::max({0, popover.top() - icon.bottom(), icon.top() - popover.bottom()});
  return std::max(dx, dy);
}

class DesktopShellTest : public ::testing::TestWithParam<Desktop> {
 protected:
  static void SetUpTestSuite() { testing::ensureOffscreenApplication(); }
  void SetUp() override {
    if (GetParam() == Desktop::kde && !testing::installed(Desktop::kde)) {
      GTEST_SKIP() << "KDE Plasma is not installed (tools/kde_shell_tests.sh installs it)";
    }
  }

  std::optional<QRect> popover() { return m_session->x().mappedWindowNamed(kPopoverTitle); }
  // Clicks the padlock and waits for the popover; its geometry and how long it took.
  std::optional<QRect> clickAndWaitForPopover(std::chrono::milliseconds* took = nullptr) {
    const auto clicked = std::chrono::steady_clock::now();
    m_session->x().click(m_padlock.center());
    std::optional<QRect> shown;
    pollUntil([&] { return (shown = popover()).has_value(); }, 10s);
    if (took != nullptr) {
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - clicked);
    }
    return shown;
  }
  bool waitForPadlock() {
    return testing::waitUntil(
        [&] {
          m_padlock = m_session->findPadlock().value_or(QRect());
          return !m_padlock.isEmpty();
        },
        15s, 100ms);
  }

  std::optional<DesktopSession> m_session;
  QRect m_padlock;
};

TEST_P(DesktopShellTest, OneClickOpensThePopoverNextToThePadlockAndAClickElsewhereClosesIt) {
  m_session.emplace(GetParam());
  ASSERT_TRUE(m_session->ready());
  ASSERT_TRUE(m_session->startPanel());
  AgentProcess::Options options;
  options.environment = m_session->clientEnvironment();
  AgentProcess agent(options);
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));

  ASSERT_TRUE(waitForPadlock()) << "the padlock never appeared";
  // One padlock: not a second one docked as an XEmbed icon beside it.
  EXPECT_LE(m_padlock.width(), 32);
  EXPECT_LE(m_padlock.height(), 32);
  const long residentWithIcon = agent.residentKilobytes();

  std::chrono::milliseconds firstOpen{};
  const auto opened = clickAndWaitForPopover(&firstOpen);
  ASSERT_TRUE(opened) << "one click on the padlock opened nothing";
  const long residentAfterOpen = agent.residentKilobytes();
  EXPECT_EQ(opened->size(), QSize(400, 500));
  EXPECT_TRUE(m_session->x().screen().contains(*opened)) << ::testing::PrintToString(*opened);
  EXPECT_LE(distance(*opened, m_padlock), kNextToTheIcon)
      << ::testing::PrintToString(*opened) << " for " << ::testing::PrintToString(m_padlock);

  // Far from both the popover and the panel.
  const QPoint elsewhere(opened->left() > 640 ? 200 : 1000, 400);
  m_session->x().click(elsewhere);
  ASSERT_TRUE(pollUntil([&] { return !popover(); }, 5s)) << "a click elsewhere did not close it";

  std::this_thread::sleep_for(1500ms);
  std::chrono::milliseconds laterOpen{};
  ASSERT_TRUE(clickAndWaitForPopover(&laterOpen)) << "a second single click opened nothing";
  m_session->x().click(m_padlock.center());
  EXPECT_TRUE(pollUntil([&] { return !popover(); }, 5s))
      << "a click on the padlock did not close it";

  std::cout << "[figures] " << testing::nameOf(GetParam()) << ": click to popover mapped "
            << firstOpen.count() << " ms first, " << laterOpen.count() << " ms later; resident "
            << residentWithIcon / 1024.0 << " MB with the icon, " << residentAfterOpen / 1024.0
            << " MB after the first open\n";
  EXPECT_EQ(agent.standardError(), "");
}

TEST_P(DesktopShellTest, APanelStartedAfterTheAgentShowsThePadlock) {
  m_session.emplace(GetParam());
  ASSERT_TRUE(m_session->ready());
  AgentProcess::Options options;
  options.environment = m_session->clientEnvironment();
  AgentProcess agent(options);
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  std::this_thread::sleep_for(5s);

  ASSERT_TRUE(m_session->startPanel());
  ASSERT_TRUE(waitForPadlock()) << "the padlock never appeared in the panel started later";
  EXPECT_LE(m_padlock.width(), 32);
  const auto opened = clickAndWaitForPopover();
  ASSERT_TRUE(opened) << "one click on the padlock opened nothing";
  EXPECT_LE(distance(*opened, m_padlock), kNextToTheIcon)
      << ::testing::PrintToString(*opened) << " for " << ::testing::PrintToString(m_padlock);
  EXPECT_TRUE(agent.isRunning());
}

INSTANTIATE_TEST_SUITE_P(Panels,
                         DesktopShellTest,
                         ::testing::Values(Desktop::xfce, Desktop::lxqt, Desktop::kde),
                         [](const ::testing::TestParamInfo<Desktop>& info) {
                           return testing::nameOf(info.param);
                         });

}  // namespace
}  // namespace proctor
