#include "app/qt_message_routing.h"

#include <QString>
#include <QtGlobal>

#include "base/output.h"

namespace proctor {
namespace {

LogLevel levelOf(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return LogLevel::debug;
    case QtInfoMsg:
      return LogLevel::info;
    case QtWarningMsg:
      return LogLevel::warn;
    case QtCriticalMsg:
    case QtFatalMsg:
      return LogLevel::error;
  }
  return LogLevel::error;
}

void sendQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  sendLog(qFormatLogMessage(type, context, message).toStdString(), levelOf(type));
}

}  // namespace

void routeQtMessagesToLog() {
  qInstallMessageHandler(sendQtMessage);
}

}  // namespace proctor
