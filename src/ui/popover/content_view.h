// The popover's content: a card with the default output device's details, and under it the
// button that ends the agent.
#pragma once

#include <QWidget>
#include <array>

class QLabel;

namespace proctor {

class PopoverModel;

// Only lays out and shows what `model` holds, every device text as plain text, and follows its
// changes. Main thread only.
class ContentView final : public QWidget {
 public:
  // The toolkit's standard amounts, where the layout asks for the default.
  static constexpr int kDefaultSpacing = 8;
  static constexpr int kDefaultPadding = 16;

  explicit ContentView(PopoverModel& model, QWidget* parent = nullptr);

  // The card's background, inside its outer padding; the button that ends the agent.
  QWidget& cardForTesting() const { return *m_card; }
  QWidget& closeButtonForTesting() const { return *m_closeButton; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void showDevice();
  void showColors();

  PopoverModel& m_model;
  QWidget* m_card = nullptr;
  QWidget* m_closeButton = nullptr;
  QLabel* m_loudspeaker = nullptr;
  // Manufacturer, name, model, vendor id, device id, transport kind, status.
  std::array<QLabel*, 7> m_values{};
};

}  // namespace proctor
