#pragma once
// WizardScanningPlaceholder: the panel a wizard step shows while it detects
// what can be backed up: a 120 x 120 sonar of three rings around the icon,
// a title, a subtitle and a thin indeterminate bar. The sonar loops every
// 1,800 ms on a bridge timer (virtual time in tests) that runs only while
// the panel is shown and is cancelled when it hides or goes. A frame paints
// three circles and lays nothing out. GUI thread; sonarRing is pure.
#include <QtWidgets/QWidget>

#include "services/runtime/event_loop.h"

class QLabel;

namespace corvane::ui {

class AppStateBridge;

// Ring k (0..2) at animation value v (0 <= v < 1) in an area whose shorter
// side is `side`: t = (k / 3 + v) mod 1; alpha = round((1 - t) * 110)
// clamped to 0..255; radius = side / 2 * t.
struct SonarRing {
  int alpha;
  double radius;
};
SonarRing sonarRing(int k, double v, double side);

inline constexpr int kSonarPeriodMs = 1800;

class SonarView : public QWidget {
  Q_OBJECT
 public:
  SonarView(AppStateBridge& bridge, const QString& icon, QWidget* parent = nullptr);
  ~SonarView() override;
  double value() const { return value_; }
  bool running() const { return !timer_.cancelled(); }
  // Sets the animation value (0..1); repaints only when it changed.
  void setValue(double v);

 signals:
  void valueChanged(double v);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  AppStateBridge& bridge_;
  QString icon_;
  QPixmap iconPixmap_;
  double value_ = 0;
  std::int64_t elapsedMs_ = 0;
  runtime::TimerHandle timer_;
};

// The thin indeterminate bar under the texts: a segment that sweeps with
// the sonar's value (accent on #E6EAF0).
class ScanBar : public QWidget {
  Q_OBJECT
 public:
  explicit ScanBar(QWidget* parent = nullptr);
  void setValue(double v);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_ = 0;
};

class WizardScanningPlaceholder : public QWidget {
  Q_OBJECT
 public:
  WizardScanningPlaceholder(AppStateBridge& bridge, const QString& icon, const QString& title, const QString& subtitle,
                            QWidget* parent = nullptr);
  SonarView* sonar() const { return sonar_; }

 private:
  SonarView* sonar_;
};

}  // namespace corvane::ui
