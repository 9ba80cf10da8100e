#include "ui/popover/content_view.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/png_resource.h"
#include "ui/popover/continuous_rounded_rectangle.h"
#include "ui/popover/edge_border.h"
#include "ui/popover/popover_model.h"

namespace proctor {
namespace {

// Off unless enabled (QT_LOGGING_RULES="proctor.popover.frames.debug=true"): a line as each
// frame of the popover reaches the screen, which the status-bar benchmark times.
Q_LOGGING_CATEGORY(lcPopoverFrames, "proctor.popover.frames", QtWarningMsg)

constexpr int kCardMargin = 10;
constexpr int kHeaderHeight = 40;
constexpr int kDetailRowHeight = 20;
constexpr int kLabelColumnWidth = 100;
constexpr int kLoudspeakerSize = 16;
constexpr qreal kButtonCornerRadius = 20;

// A text that is never interpreted: a device name holding markup is shown as it is.
QLabel* plainLabel(const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The card's background, with the two-tone border drawn over its details by a child that sits
// above them.
class Card final : public QWidget {
 public:
  explicit Card(const PopoverModel& model) : m_model(model), m_border(new BorderOverlay(model)) {
    m_border->setParent(this);
  }

  void raiseBorder() { m_border->raise(); }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter(this).fillRect(rect(), m_model.colors().cellBackground);
  }
  void resizeEvent(QResizeEvent* /*event*/) override { m_border->setGeometry(rect()); }

 private:
  class BorderOverlay final : public QWidget {
   public:
    explicit BorderOverlay(const PopoverModel& model) : m_model(model) {
      setAttribute(Qt::WA_TransparentForMouseEvents);
    }

   protected:
    void paintEvent(QPaintEvent* /*event*/) override {
      // The highlight goes last: where the bands cross, it covers the shadow.
      const EdgeBorder shadow(1, {EdgeBorder::Edge::bottom, EdgeBorder::Edge::trailing});
      const EdgeBorder highlight(1, {EdgeBorder::Edge::top, EdgeBorder::Edge::leading});
      QPainter painter(this);
      painter.fillPath(shadow.path(rect()), m_model.colors().cellShadow);
      painter.fillPath(highlight.path(rect()), m_model.colors().highlight);
    }

   private:
    const PopoverModel& m_model;
  };

  const PopoverModel& m_model;
  BorderOverlay* m_border;
};

// A push button whose background is a rectangle with continuous-curvature corners.
class RoundedButton final : public QPushButton {
 public:
  explicit RoundedButton(const QString& text) : QPushButton(text) {}

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRectangle(rect(), kButtonCornerRadius),
                     palette().color(isDown() ? QPalette::Mid : QPalette::Button));
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
};

QWidget* headerRow(QLabel* loudspeaker) {
  auto* row = new QWidget;
  row->setFixedHeight(kHeaderHeight);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addStretch();
  layout->addWidget(loudspeaker);
  layout->addWidget(plainLabel(QLatin1Char(' ') + PopoverModel::heading()));
  layout->addStretch();
  return row;
}

QWidget* detailRow(const QString& labelText, QLabel* value) {
  auto* row = new QWidget;
  row->setFixedHeight(kDetailRowHeight);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(ContentView::kDefaultSpacing);
  QLabel* label = plainLabel(labelText);
  label->setFixedWidth(kLabelColumnWidth);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(label);
  // The padding above and below the value does not fit a row this high; the value stays
  // centred in it. A value wider than the card is cut at the card's edge.
  value->setContentsMargins(ContentView::kDefaultPadding, 0, ContentView::kDefaultPadding, 0);
  value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(value, 1);
  return row;
}

}  // namespace

ContentView::ContentView(PopoverModel& model, QWidget* parent)
    : QWidget(parent), m_model(model), m_loudspeaker(plainLabel()) {
  for (QLabel*& value : m_values) {
    value = plainLabel();
  }

  auto* card = new Card(model);
  m_card = card;
  auto* details = new QVBoxLayout(card);
  details->setContentsMargins(0, 0, 0, kDefaultPadding);
  details->setSpacing(kDefaultSpacing);
  details->addWidget(headerRow(m_loudspeaker));
  const auto rows = model.detailRows();
  for (std::size_t row = 0; row < m_values.size(); ++row) {
    details->addWidget(detailRow(rows[row].label, m_values[row]));
  }
  card->raiseBorder();

  auto* button = new RoundedButton(PopoverModel::closeLabel());
  m_closeButton = button;
  connect(button, &QPushButton::clicked, this, [this] { m_model.closeProctoring(); });

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(kDefaultSpacing);
  root->addStretch();
  auto* cardFrame = new QVBoxLayout;
  cardFrame->setContentsMargins(kCardMargin, kCardMargin, kCardMargin, kCardMargin);
  cardFrame->addWidget(card);
  root->addLayout(cardFrame);
  auto* buttonFrame = new QHBoxLayout;
  buttonFrame->setContentsMargins(kDefaultPadding, 0, kDefaultPadding, kDefaultPadding);
  buttonFrame->addWidget(button, 0, Qt::AlignHCenter);
  root->addLayout(buttonFrame);
  root->addStretch();

  connect(&model, &PopoverModel::deviceChanged, this, &ContentView::showDevice);
  connect(&model, &PopoverModel::paletteChanged, this, &ContentView::showColors);
  showDevice();
  showColors();
}

void ContentView::paintEvent(QPaintEvent* /*event*/) {
  QPainter(this).fillRect(rect(), m_model.colors().background);
  if (lcPopoverFrames().isDebugEnabled()) {
    // Queued: the children are drawn and the frame is flushed before the line goes out.
    QMetaObject::invokeMethod(
        this, [] { qCDebug(lcPopoverFrames, "Popover frame drawn"); }, Qt::QueuedConnection);
  }
}

void ContentView::showDevice() {
  const auto rows = m_model.detailRows();
  for (std::size_t row = 0; row < m_values.size(); ++row) {
    m_values[row]->setText(rows[row].value);
  }
}

void ContentView::showColors() {
  const QString& path = m_model.colors().loudspeakerIcon;
  QIcon loudspeaker;
  loudspeaker.addPixmap(resourcePng(path));
  loudspeaker.addPixmap(
      resourcePng(QString(path).replace(QStringLiteral(".png"), QStringLiteral("@2x.png"))));
  m_loudspeaker->setPixmap(
      loudspeaker.pixmap(QSize(kLoudspeakerSize, kLoudspeakerSize), devicePixelRatioF()));
  update();
}

}  // namespace proctor
