// The card border's bands, and the rounded shape of the close button.
#include "ui/popover/edge_border.h"

#include <gtest/gtest.h>

#include "ui/popover/continuous_rounded_rectangle.h"

namespace proctor {
namespace {

using Edge = EdgeBorder::Edge;

// One row of the table: an EdgeBorder of this width and these edges, asked for its bands inside
// rect, must return exactly bands, in the same order.
struct BandCase {
  const char* what;
  QRectF rect;
  qreal width;
  QList<Edge> edges;
  QList<QRectF> bands;
};

// A band lies inside the rectangle and runs the full length of its side. For the offset case the
// right side is at 10 + 30 = 40, so a 2.5 wide trailing band starts at 37.5; the bottom is at 20 +
// 40 = 60, so that band starts at 57.5. Corners are not shared out: crossing bands overlap, and a
// repeated edge gives a repeated band.
TEST(EdgeBorderTest, GivesOneBandPerListedEdgeInOrder) {
  const BandCase cases[] = {
      {"bottom and trailing on 100 x 50",
       QRectF(0, 0, 100, 50),
       1,
       {Edge::bottom, Edge::trailing},
       {QRectF(0, 49, 100, 1), QRectF(99, 0, 1, 50)}},
      {"top and leading on 100 x 50",
       QRectF(0, 0, 100, 50),
       1,
       {Edge::top, Edge::leading},
       {QRectF(0, 0, 100, 1), QRectF(0, 0, 1, 50)}},
      {"every edge of an offset rectangle, wider bands",
       QRectF(10, 20, 30, 40),
       2.5,
       {Edge::trailing, Edge::bottom, Edge::leading, Edge::top},
       {QRectF(37.5, 20, 2.5, 40), QRectF(10, 57.5, 30, 2.5), QRectF(10, 20, 2.5, 40),
        QRectF(10, 20, 30, 2.5)}},
      {"no edges", QRectF(0, 0, 100, 50), 1, {}, {}},
      {"a repeated edge",
       QRectF(0, 0, 100, 50),
       1,
       {Edge::top, Edge::top},
       {QRectF(0, 0, 100, 1), QRectF(0, 0, 100, 1)}},
  };
  for (const BandCase& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    EXPECT_EQ(EdgeBorder(testCase.width, testCase.edges).bands(testCase.rect), testCase.bands);
  }
}

TEST(EdgeBorderTest, PathFillsExactlyTheBands) {
  const QRectF rect(0, 0, 100, 50);
  const QPainterPath path = EdgeBorder(1, {Edge::bottom, Edge::trailing}).path(rect);
  // The bottom band spans the full width and the trailing band the full height, so together they
  // bound the whole rectangle although its middle is unfilled.
  EXPECT_EQ(path.boundingRect(), rect.adjusted(0, 0, 0, 0).united(QRectF(0, 49, 100, 1)));
  EXPECT_TRUE(path.contains(QPointF(50, 49.5)));
  EXPECT_TRUE(path.contains(QPointF(99.5, 25)));
  // With QPainterPath's default odd-even rule, two overlapping subpaths would leave a hole here,
  // so the path must fill overlaps as well.
  EXPECT_TRUE(path.contains(QPointF(99.5, 49.5)));  // where the two bands cross
  EXPECT_FALSE(path.contains(QPointF(50, 25)));
  // The top left corner belongs to neither listed edge.
  EXPECT_FALSE(path.contains(QPointF(0.5, 0.5)));

  EXPECT_TRUE(EdgeBorder(1, {}).path(rect).isEmpty());
  // Filled, a band listed twice still covers its area.
  EXPECT_TRUE(EdgeBorder(1, {Edge::top, Edge::top}).path(rect).contains(QPointF(50, 0.5)));
}

TEST(ContinuousRoundedRectangleTest, StaysInsideTheRectangleAndCutsTheCorners) {
  struct Case {
    QRectF rect;
    qreal radius;
  };
  const Case cases[] = {
      {QRectF(0, 0, 200, 100), 20},  // room for the full radius
      {QRectF(5, 5, 160, 28), 20},   // a button: the radius shrinks to fit the height
      {QRectF(0, 0, 30, 30), 0},     // no rounding
  };
  for (const Case& testCase : cases) {
    // The heights 100, 28 and 30 differ, so they are enough to tell the cases apart in a failure.
    SCOPED_TRACE(testCase.rect.height());
    const QPainterPath path = continuousRoundedRectangle(testCase.rect, testCase.radius);
    // Rounding takes area from the corners only; the outline must still touch all four sides.
    EXPECT_EQ(path.boundingRect(), testCase.rect);
    EXPECT_TRUE(path.contains(testCase.rect.center()));
    const QPointF inset(0.5, 0.5);
    const bool rounded = testCase.radius > 0;
    // The two booleans must differ: with a radius the point just inside the corner is cut away,
    // with radius 0 it is still filled.
    EXPECT_NE(path.contains(testCase.rect.topLeft() + inset), rounded);
    EXPECT_NE(path.contains(testCase.rect.bottomRight() - inset), rounded);
    // Each side's midpoint lies on the outline.
    EXPECT_TRUE(path.contains(QPointF(testCase.rect.center().x(), testCase.rect.top() + 0.5)));
    EXPECT_TRUE(path.contains(QPointF(testCase.rect.left() + 0.5, testCase.rect.center().y())));
  }
  // A null rectangle gives an empty path even when a radius is asked for.
  EXPECT_TRUE(continuousRoundedRectangle(QRectF(), 20).isEmpty());
}

}  // namespace
}  // namespace proctor
