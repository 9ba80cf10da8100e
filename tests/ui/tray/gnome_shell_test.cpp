// The real agent on GNOME Shell, on Wayland and on X11, with the AppIndicator extension that
// Ubuntu enables by default: the padlock appears on the top bar, one click shows its content as
// the shell's own menu under it, a click elsewhere closes the menu, one click later shows it
// again, and the padlock appears when the extension starts after the agent. The figures it
// prints go into docs/benchmarks.md.
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

#include "support/agent/agent_process.h"
#include "support/test_time.h"
#include "ui/gui_application.h"
#include "ui/qt_printers.h"
#include "ui/tray/gnome_session.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::GnomeSession;

constexpr int kNextToTheIcon = 64;
const QRect kScreen(0, 0, 1280, 800);

int distance(const QRect& menu, const QRect& icon) {
  const int dx = std::max({0, menu.left() - icon.right(), icon.left() - menu.right()});
  const int dy = std::max({0, menu.top() - icon.bottom(), icon.top() - menu.bottom()});
  return std::max(dx, dy);
}

class GnomeShellTest : public ::testing::TestWithParam<GnomeSession::Display> {
 protected:
  static void SetUpTestSuite() { testing::ensureOffscreenApplication(); }

  // The padlock in its place: the panel lays a new item out over a few frames (first at the
  // panel's origin), so its place counts once two readings agree.
  bool waitForPadlock() {
    return testing::waitUntil(
        [&] {
          const QRect previous = m_padlock;
          m_padlock = m_session->padlock().value_or(QRect());
          return !m_padlock.isEmpty() && m_padlock == previous;
        },
        20s, 100ms);
  }
  // Clicks the padlock and waits for its menu; the menu and how long it took.
  std::optional<GnomeSession::Menu> clickAndWaitForMenu(std::chrono::milliseconds* took = nullptr) {
    const auto clicked = std::chrono::steady_clock::now();
    m_session->click(m_padlock.center());
    std::optional<GnomeSession::Menu> menu;
    testing::waitUntil([&] { return (menu = m_session->openMenu()).has_value(); }, 5s, 5ms);
    if (took != nullptr) {
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - clicked);
    }
    return menu;
  }
  bool waitForMenuClosed() {
    return testing::waitUntil([&] { return !m_session->openMenu().has_value(); }, 5s, 20ms);
  }

  std::optional<GnomeSession> m_session;
  QRect m_padlock;
};

TEST_P(GnomeShellTest, OneClickShowsThePadlocksContentUnderItAndAClickElsewhereClosesIt) {
  m_session.emplace(GnomeSession::Options{.display = GetParam()});
  ASSERT_TRUE(m_session->ready());
  AgentProcess::Options options;
  options.environment = m_session->clientEnvironment();
  AgentProcess agent(options);
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  ASSERT_TRUE(waitForPadlock())
      << "the padlock never appeared on the top bar: "
      << m_session
             ->eval(QStringLiteral("Object.keys(Main.panel.statusArea).map(k => k + ' ' + "
                                   "Main.panel.statusArea[k].width + ' ' + "
                                   "(Main.panel.statusArea[k].menu?.numMenuItems)).join(';')"))
             .value_or(QString())
             .toStdString()
      << "\n"
      << m_session->statusAreaLog();
  const long residentWithIcon = agent.residentKilobytes();

  std::chrono::milliseconds firstOpen{};
  const auto menu = clickAndWaitForMenu(&firstOpen);
  ASSERT_TRUE(menu) << "one click on the padlock at " << ::testing::PrintToString(m_padlock)
                    << " showed nothing; the padlock is now at "
                    << ::testing::PrintToString(m_session->padlock().value_or(QRect()));
  const long residentAfterOpen = agent.residentKilobytes();
  EXPECT_EQ(menu->labels, QStringList({"Saída de Audio Padrão", "Fabricante: ", "Nome: ",
                                       "Modelo: ", "VID: ", "DID: ", "Interface: Desconhecido",
                                       "Status: Não Permitido", "", "Fechar Proctoring"}));
  EXPECT_TRUE(kScreen.contains(menu->geometry)) << ::testing::PrintToString(menu->geometry);
  EXPECT_LE(distance(menu->geometry, m_padlock), kNextToTheIcon)
      << ::testing::PrintToString(menu->geometry) << " for " << ::testing::PrintToString(m_padlock);

  m_session->click(QPoint(300, 500));
  ASSERT_TRUE(waitForMenuClosed()) << "a click elsewhere did not close it";

  std::this_thread::sleep_for(1500ms);
  std::chrono::milliseconds laterOpen{};
  ASSERT_TRUE(clickAndWaitForMenu(&laterOpen)) << "a second single click showed nothing";
  m_session->click(m_padlock.center());
  EXPECT_TRUE(waitForMenuClosed()) << "a click on the padlock did not close it";

  std::cout << "[figures] GNOME "
            << (GetParam() == GnomeSession::Display::wayland ? "Wayland" : "X11")
            << ": click to menu shown " << firstOpen.count() << " ms first, " << laterOpen.count()
            << " ms later; resident " << residentWithIcon / 1024.0 << " MB with the icon, "
            << residentAfterOpen / 1024.0 << " MB after the first open\n";
  EXPECT_TRUE(agent.isRunning());
}

TEST_P(GnomeShellTest, AStatusAreaStartedAfterTheAgentShowsThePadlock) {
  m_session.emplace(GnomeSession::Options{.display = GetParam(), .statusArea = false});
  ASSERT_TRUE(m_session->ready());
  AgentProcess::Options options;
  options.environment = m_session->clientEnvironment();
  AgentProcess agent(options);
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  std::this_thread::sleep_for(5s);

  ASSERT_TRUE(m_session->enableStatusArea());
  ASSERT_TRUE(waitForPadlock()) << "the padlock never appeared once the extension started:\n"
                                << m_session->statusAreaLog();
  EXPECT_TRUE(clickAndWaitForMenu()) << "one click on the padlock showed nothing";
}

// A middle click opens the popover itself, an X window (through XWayland on Wayland). A click on
// another window closes it: on X11 by its pointer grab; on Wayland, where that grab sees no click
// outside X windows, because it took the focus with the shell's permission for the click and
// closes when it loses it.
TEST_P(GnomeShellTest, AMiddleClickOpensThePopoverAndAClickOnAnotherWindowClosesIt) {
  m_session.emplace(GnomeSession::Options{.display = GetParam()});
  ASSERT_TRUE(m_session->ready());
  const auto exam = m_session->showOtherWindow();
  ASSERT_TRUE(exam) << "no other window to click";
  AgentProcess::Options options;
  options.environment = m_session->clientEnvironment();
  AgentProcess agent(options);
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  ASSERT_TRUE(waitForPadlock()) << m_session->statusAreaLog();

  m_session->click(m_padlock.center(), GnomeSession::Button::middle);
  const bool takesFocus = GetParam() == GnomeSession::Display::wayland;
  std::optional<GnomeSession::Popover> popover;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        popover = m_session->popover();
        return popover && (popover->focused || !takesFocus);
      },
      5s, 20ms))
      << "the popover " << (popover ? "did not take the focus" : "did not open");
  EXPECT_LE(distance(popover->geometry, m_padlock), kNextToTheIcon)
      << ::testing::PrintToString(popover->geometry);

  m_session->click(exam->center());
  EXPECT_TRUE(testing::waitUntil([&] { return !m_session->popover().has_value(); }, 5s, 20ms))
      << "a click on another window did not close the popover";
}

INSTANTIATE_TEST_SUITE_P(Displays,
                         GnomeShellTest,
                         ::testing::Values(GnomeSession::Display::wayland,
                                           GnomeSession::Display::x11),
                         [](const ::testing::TestParamInfo<GnomeSession::Display>& info) {
                           return info.param == GnomeSession::Display::wayland ? "Wayland" : "X11";
                         });

}  // namespace
}  // namespace proctor
