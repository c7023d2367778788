#pragma once
// ElidedLabel: one line of plain text (never rich text, so a name from
// another device or a typed address shows as typed) that is cut with "…"
// when its space is too narrow; the whole text is then its tooltip. Its
// accessible name is the whole text. It asks for the whole text's width but
// takes any narrower space it is given. GUI thread.
#include <QtWidgets/QFrame>

namespace corvane::ui {

class ElidedLabel : public QFrame {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  // The text as painted at the present width.
  QString shownText() const;
  void setColor(const QColor& color);
  void setAlignment(Qt::Alignment alignment);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void syncToolTip();
  QString text_;
  QColor color_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

}  // namespace corvane::ui
