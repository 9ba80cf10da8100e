// Qt's messages reach the host as log lines.
#include "app/qt_message_routing.h"

#include <QLoggingCategory>
#include <QtGlobal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_output.h"

namespace proctor {
namespace {

using testing::CapturedOutput;
using ::testing::ElementsAre;
using testing::LogLine;

// Sends messages through Qt's logging macros and checks the text and level of the log lines that
// come out; a message from a named category also carries that name in front. The fixture installs
// the routing before each test, since Qt keeps one message handler for the whole process.
Q_LOGGING_CATEGORY(lcProbe, "proctor.probe")

class QtMessageRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override { routeQtMessagesToLog(); }
  // Null puts Qt's default handler back, so the routing does not outlast the test.
  void TearDown() override { qInstallMessageHandler(nullptr); }
};

TEST_F(QtMessageRoutingTest, MapsEachMessageTypeToItsLevel) {
  QLoggingCategory::setFilterRules(QStringLiteral("proctor.probe.debug=true"));
  CapturedOutput output;
  qDebug("a debug trace");
  qInfo("an info note");
  qWarning("a warning with ünïcödé");
  qCritical("a critical failure");
  qCWarning(lcProbe) << "from a category";
  EXPECT_THAT(
      output.logs(),
      ElementsAre(LogLine{"a debug trace", "debug"}, LogLine{"an info note", "info"},
                  LogLine{"a warning with ünïcödé", "warn"}, LogLine{"a critical failure", "error"},
                  LogLine{"proctor.probe: from a category", "warn"}));
}

}  // namespace
}  // namespace proctor
