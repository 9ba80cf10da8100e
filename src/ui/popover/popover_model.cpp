/*
 * Keeps a copy of the default output device's texts and of the palette's colours, and signals when
 * a fresh reading differs from the copy. A device announcement queues a refresh on the event loop,
 * while a palette change arrives through an event filter and is handled at once. Views read the
 * copies through the accessors when a signal tells them to.
 */
#include "ui/popover/popover_model.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include "audio/device.h"
#include "audio/output_device_monitor.h"

namespace proctor {
namespace {

QString fromUtf8(const std::string& text) {
  // The length is passed on, so a zero byte inside the text does not cut it short.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

PopoverModel::PopoverModel(OutputDeviceMonitor& outputDeviceMonitor, QObject* parent)
    : QObject(parent),
      m_outputDeviceMonitor(outputDeviceMonitor),
      m_device(valuesOf(outputDeviceMonitor.defaultAudioDevice().get().get())),
      m_colors(colorsOfPalette()),
      m_exitProcess([](int status) { ::_exit(status); }) {
  // Announcements come before the change: read once the announcing code has finished.
  m_announcements = outputDeviceMonitor.objectWillChange().subscribe([this] { scheduleRefresh(); });
  // Qt sends ApplicationPaletteChange to the application object, so the filter sits there. The
  // application must exist before the model does.
  QCoreApplication::instance()->installEventFilter(this);
}

PopoverModel::~PopoverModel() = default;

QString PopoverModel::heading() {
  return QStringLiteral("Saída de Audio Padrão");
}

// ContentView sets the labels once and later replaces only the values by index, so the order of
// the rows must stay the same for every device.
std::array<PopoverModel::DetailRow, 7> PopoverModel::detailRows() const {
  return {{
      {QStringLiteral("Fabricante:"), m_device.manufacturer},
      {QStringLiteral("Nome:"), m_device.name},
      {QStringLiteral("Modelo:"), m_device.model},
      {QStringLiteral("VID:"), m_device.vendorId},
      {QStringLiteral("DID:"), m_device.deviceId},
      {QStringLiteral("Interface:"), m_device.transport},
      {QStringLiteral("Status:"),
       m_device.allowed ? QStringLiteral("Permitido") : QStringLiteral("Não Permitido")},
  }};
}

QString PopoverModel::closeLabel() {
  return QStringLiteral("Fechar Proctoring");
}

void PopoverModel::closeProctoring() {
  m_exitProcess(0);
}

void PopoverModel::setExitForTesting(std::function<void(int)> exitProcess) {
  m_exitProcess = std::move(exitProcess);
}

bool PopoverModel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() &&
      event->type() == QEvent::ApplicationPaletteChange) {
    refreshColors();
  }
  // The base class returns false, so the event still reaches the application.
  return QObject::eventFilter(watched, event);
}

// With no device the texts stay empty and `allowed` stays false, so the status row then reads "Não
// Permitido".
PopoverModel::DeviceValues PopoverModel::valuesOf(const Device* device) {
  DeviceValues values;
  if (device == nullptr) {
    values.transport = QStringLiteral("Desconhecido");
    return values;
  }
  values.manufacturer = fromUtf8(device->manufacturer());
  values.name = fromUtf8(device->name());
  values.model = fromUtf8(device->model());
  values.vendorId = fromUtf8(device->vendorId());
  values.deviceId = fromUtf8(device->deviceId());
  const auto transport = device->transportType();
  values.transport =
      transport ? fromUtf8(std::string(displayText(*transport))) : QStringLiteral("Desconhecido");
  values.allowed = device->allowed().get();
  return values;
}

PopoverModel::Colors PopoverModel::colorsOfPalette() {
  const QPalette palette = QGuiApplication::palette();
  Colors colors;
  colors.background = palette.color(QPalette::Mid);
  colors.cellBackground = palette.color(QPalette::Window);
  colors.cellShadow = palette.color(QPalette::Shadow);
  colors.highlight = palette.color(QPalette::Light);
  // Lightness runs from 0 to 255. Black text (0) means a light card and picks the dark icon; white
  // text (255) picks the light one.
  const bool darkText = palette.color(QPalette::WindowText).lightness() < 128;
  colors.loudspeakerIcon = darkText ? QStringLiteral(":/proctor/shell/loudspeaker_dark.png")
                                    : QStringLiteral(":/proctor/shell/loudspeaker_light.png");
  return colors;
}

// Several announcements before the event loop turns lead to a single refresh: the first sets the
// flag and the others return early.
void PopoverModel::scheduleRefresh() {
  if (m_refreshScheduled) {
    return;
  }
  m_refreshScheduled = true;
  QMetaObject::invokeMethod(this, &PopoverModel::refreshDevice, Qt::QueuedConnection);
}

void PopoverModel::refreshDevice() {
  // Cleared before the device is read, so an announcement made during the read or by a
  // deviceChanged() slot queues another refresh.
  m_refreshScheduled = false;
  DeviceValues values = valuesOf(m_outputDeviceMonitor.defaultAudioDevice().get().get());
  if (values == m_device) {
    return;
  }
  // Stored before the signal, because the slots read the new values back from the model.
  m_device = std::move(values);
  emit deviceChanged();
}

void PopoverModel::refreshColors() {
  Colors colors = colorsOfPalette();
  if (colors == m_colors) {
    return;
  }
  m_colors = std::move(colors);
  emit paletteChanged();
}

}  // namespace proctor
