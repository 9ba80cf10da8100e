// What the popover shows: the default output device's details and the palette's colours.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <array>
#include <functional>

#include "base/observable.h"

namespace proctor {

class Device;
class OutputDeviceMonitor;

// Lives on the main thread, as does the monitor it reads.
class PopoverModel : public QObject {
  Q_OBJECT

 public:
  // The texts of one device as shown, each taken verbatim from the device record.
  struct DeviceValues {
    QString manufacturer;
    QString name;
    QString model;
    QString vendorId;
    QString deviceId;
    // The transport kind's display text, or "Desconhecido" when the device reports none.
    QString transport;
    bool allowed = false;
    friend bool operator==(const DeviceValues&, const DeviceValues&) = default;
  };
  // One line of the card: its label and the value shown for the default device.
  struct DetailRow {
    QString label;
    QString value;
  };
  struct Colors {
    QColor background;
    QColor cellBackground;
    QColor cellShadow;
    QColor highlight;
    // The loudspeaker drawn in a colour that stands out on the card, as a resource path.
    QString loudspeakerIcon;
    friend bool operator==(const Colors&, const Colors&) = default;
  };

  // Reads `outputDeviceMonitor`'s default device now and again after each of its announcements.
  // Needs a QGuiApplication for the palette.
  explicit PopoverModel(OutputDeviceMonitor& outputDeviceMonitor, QObject* parent = nullptr);
  ~PopoverModel() override;

  const DeviceValues& device() const { return m_device; }
  const Colors& colors() const { return m_colors; }

  // What the card and the status item's menu both show: the heading, the seven rows
  // (manufacturer, name, model, vendor id, device id, transport kind, status) and the label of
  // the action that ends the agent.
  static QString heading();
  std::array<DetailRow, 7> detailRows() const;
  static QString closeLabel();

  // Ends the process at once with status 0: nothing is sent and the popover is not closed
  // first. Every output line is already flushed; `_exit` skips the static destructors that
  // would race the threads still running.
  void closeProctoring();

  // Replaces the process exit, for tests.
  void setExitForTesting(std::function<void(int)> exitProcess);

 signals:
  void deviceChanged();
  void paletteChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static DeviceValues valuesOf(const Device* device);
  static Colors colorsOfPalette();
  void scheduleRefresh();
  void refreshDevice();
  void refreshColors();

  OutputDeviceMonitor& m_outputDeviceMonitor;
  DeviceValues m_device;
  Colors m_colors;
  bool m_refreshScheduled = false;
  std::function<void(int)> m_exitProcess;
  Cancellable m_announcements;
};

}  // namespace proctor
