// What the popover shows: the default output device's details and the palette's colours, as
// properties the QML view binds to.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

#include "base/observable.h"

namespace proctor {

class Device;
class OutputAudioDevice;

// Lives on the main thread, as does the monitor it reads.
class PopoverModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY deviceChanged)
  Q_PROPERTY(QString name READ name NOTIFY deviceChanged)
  Q_PROPERTY(QString model READ model NOTIFY deviceChanged)
  Q_PROPERTY(QString vendorId READ vendorId NOTIFY deviceChanged)
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceChanged)
  Q_PROPERTY(QString transport READ transport NOTIFY deviceChanged)
  Q_PROPERTY(bool allowed READ allowed NOTIFY deviceChanged)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor NOTIFY paletteChanged)
  Q_PROPERTY(QColor cellBackgroundColor READ cellBackgroundColor NOTIFY paletteChanged)
  Q_PROPERTY(QColor cellShadowColor READ cellShadowColor NOTIFY paletteChanged)
  Q_PROPERTY(QColor highlightColor READ highlightColor NOTIFY paletteChanged)
  Q_PROPERTY(QUrl loudspeakerIcon READ loudspeakerIcon NOTIFY paletteChanged)

 public:
  // Reads `outputAudioDevice`'s default device now and again after each of its announcements.
  // Needs a QGuiApplication for the palette.
  explicit PopoverModel(OutputAudioDevice& outputAudioDevice, QObject* parent = nullptr);
  ~PopoverModel() override;

  QString manufacturer() const { return m_device.manufacturer; }
  QString name() const { return m_device.name; }
  QString model() const { return m_device.model; }
  QString vendorId() const { return m_device.vendorId; }
  QString deviceId() const { return m_device.deviceId; }
  // The transport kind's display text, or "Desconhecido" when the device reports none.
  QString transport() const { return m_device.transport; }
  bool allowed() const { return m_device.allowed; }

  QColor backgroundColor() const { return m_colors.background; }
  QColor cellBackgroundColor() const { return m_colors.cellBackground; }
  QColor cellShadowColor() const { return m_colors.cellShadow; }
  QColor highlightColor() const { return m_colors.highlight; }
  // The loudspeaker drawn in a colour that stands out on the card.
  QUrl loudspeakerIcon() const { return m_colors.loudspeakerIcon; }

  // Ends the process at once with status 0: nothing is sent and the popover is not closed
  // first. Every output line is already flushed; `_exit` skips the static destructors that
  // would race the threads still running.
  Q_INVOKABLE void closeProctoring();

  // Replaces the process exit, for tests.
  void setExitForTesting(std::function<void(int)> exitProcess);

 signals:
  void deviceChanged();
  void paletteChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct DeviceValues {
    QString manufacturer;
    QString name;
    QString model;
    QString vendorId;
    QString deviceId;
    QString transport;
    bool allowed = false;
    friend bool operator==(const DeviceValues&, const DeviceValues&) = default;
  };
  struct Colors {
    QColor background;
    QColor cellBackground;
    QColor cellShadow;
    QColor highlight;
    QUrl loudspeakerIcon;
    friend bool operator==(const Colors&, const Colors&) = default;
  };

  static DeviceValues valuesOf(const Device* device);
  static Colors colorsOfPalette();
  void scheduleRefresh();
  void refreshDevice();
  void refreshColors();

  OutputAudioDevice& m_outputAudioDevice;
  DeviceValues m_device;
  Colors m_colors;
  bool m_refreshScheduled = false;
  std::function<void(int)> m_exitProcess;
  Cancellable m_announcements;
};

}  // namespace proctor
