#pragma once
// FlowLayout: items side by side that wrap onto further lines when the
// width runs out (chips, pills, label/value metrics), with one horizontal
// and one vertical spacing. Its height follows its width. GUI thread.
#include <QtWidgets/QLayout>

#include <vector>

namespace corvane::ui {

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int hSpacing = 8, int vSpacing = 8);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;

  std::vector<QLayoutItem*> items_;
  int hSpacing_;
  int vSpacing_;
};

}  // namespace corvane::ui
