// Where the popover opens for icons on the panels of a 1920 x 1080 screen.
#include "ui/tray/popover_placement.h"

#include <gtest/gtest.h>

#include "ui/qt_printers.h"

namespace proctor {
namespace {

// The width decides the clamped results below: on the full-width screen the left edge can go no
// further right than 1920 - 400 = 1520.
constexpr QSize kPopover(400, 500);
const QRect kScreen(0, 0, 1920, 1080);

struct PlacementCase {
  const char* what;
  // A null QRect stands for an icon whose place is unknown, as in the rows that give only a click
  // or nothing at all.
  QRect icon;
  // Empty in the rows that place the popover by its icon; `{}` and std::nullopt mean the same
  // here.
  std::optional<QPoint> clickPoint;
  QRect available;
  QPoint topLeft;
};

TEST(PopoverPlacementTest, OpensNextToTheIconInsideTheAvailableArea) {
  // A panel is not passed as such: it shows only as the part of kScreen that the available area
  // leaves out, here the top 24 pixels.
  const QRect underTopPanel(0, 24, 1920, 1056);
  const QRect aboveBottomPanel(0, 0, 1920, 1040);
  // Rows that are not clamped centre the popover with QRect's rounded-down centres: the icon at
  // 1000, 24 wide, has its centre at 1011, the popover's lies 199 from its left edge, and 1011 -
  // 199 = 812. Above a bottom-panel icon the top would be 1044 - 500 = 544, but the area ends at
  // 1040, so 540 is expected. A click has no height, so the popover starts at the next pixel: y
  // 100 gives 101.
  const PlacementCase cases[] = {
      {"top panel, mid-screen: centred below the icon",
       QRect(1000, 0, 24, 24),
       {},
       underTopPanel,
       QPoint(812, 24)},
      {"top panel, right edge: pushed left",
       QRect(1890, 0, 24, 24),
       {},
       underTopPanel,
       QPoint(1520, 24)},
      {"top panel, left edge: pushed right", QRect(4, 0, 24, 24), {}, underTopPanel, QPoint(0, 24)},
      {"bottom panel, right edge: above the icon",
       QRect(1890, 1044, 32, 32),
       {},
       aboveBottomPanel,
       QPoint(1520, 540)},
      {"bottom panel, mid-screen",
       QRect(900, 1044, 32, 32),
       {},
       aboveBottomPanel,
       QPoint(716, 540)},
      {"top half of a side panel: below, kept on screen",
       QRect(1896, 300, 24, 24),
       {},
       QRect(0, 0, 1896, 1080),
       QPoint(1496, 324)},
      {"bottom half of a side panel: above",
       QRect(1896, 800, 24, 24),
       {},
       QRect(0, 0, 1896, 1080),
       QPoint(1496, 300)},
      {"top half, the available area ends early: kept inside",
       QRect(600, 520, 24, 24),
       {},
       QRect(0, 0, 1920, 900),
       QPoint(412, 400)},
      {"icon high on the bottom half, no room above: kept inside",
       QRect(600, 560, 24, 24),
       {},
       QRect(0, 200, 1920, 880),
       QPoint(412, 200)},
      {"click on a top panel: below the click, under the panel", QRect(), QPoint(1800, 10),
       underTopPanel, QPoint(1520, 24)},
      {"click mid-screen, top half", QRect(), QPoint(700, 100), kScreen, QPoint(501, 101)},
      {"click on a bottom panel: above the click, over the panel", QRect(), QPoint(300, 1060),
       aboveBottomPanel, QPoint(101, 540)},
      {"the click wins over a stale icon geometry", QRect(0, 0, 22, 22), QPoint(1000, 10),
       underTopPanel, QPoint(801, 24)},
      {"neither click nor icon, top panel: top-right corner", QRect(), std::nullopt, underTopPanel,
       QPoint(1520, 24)},
      {"neither click nor icon, bottom panel: bottom-right corner", QRect(), std::nullopt,
       aboveBottomPanel, QPoint(1520, 540)},
      {"neither click nor icon, left panel: top-left corner", QRect(), std::nullopt,
       QRect(48, 0, 1872, 1080), QPoint(48, 0)},
      {"neither click nor icon, no panel: top-right corner", QRect(), std::nullopt, kScreen,
       QPoint(1520, 0)},
      {"available area smaller than the popover: its top-left corner",
       QRect(10, 0, 24, 24),
       {},
       QRect(0, 24, 300, 300),
       QPoint(0, 24)},
  };
  for (const PlacementCase& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    const PopoverPlacementInput input{testCase.clickPoint, testCase.icon, kScreen,
                                      testCase.available, kPopover};
    EXPECT_EQ(popoverPosition(input), testCase.topLeft);
  }
}

TEST(PopoverPlacementTest, UsesTheScreenOfTheIcon) {
  // A second screen right of the first, 1280 x 1024, with a top panel.
  const QRect screen(1920, 0, 1280, 1024);
  // The icon's centre is 3159, so centring alone would give 2960; the screen ends at 3200, hence
  // 3200 - 400 = 2800.
  const PopoverPlacementInput input{std::nullopt, QRect(3150, 2, 20, 20), screen,
                                    QRect(1920, 24, 1280, 1000), kPopover};
  EXPECT_EQ(popoverPosition(input), QPoint(2800, 24));
}

}  // namespace
}  // namespace proctor
