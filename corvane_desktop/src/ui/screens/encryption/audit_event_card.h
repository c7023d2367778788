#pragma once
// AuditEventCard: one event of the encryption audit log on one line: the
// local time, a chip with the type's label and colour, the outcome chip,
// the detail (one elided line while closed, all of it while open) and a
// chevron. A click, Space or Enter asks to open or close it (toggled); an
// open card with metadata shows it as indented JSON in a monospace,
// selectable block. setEntry() refills the card in place.
//
// The line is painted by the card itself, border included, so a closed card
// is one widget: a list of hundreds builds, polishes and lays out one widget
// per event instead of ten. The labels an open card shows (the whole detail
// and the metadata block) are made the first time it opens; the metadata
// block is drawn by the list's style sheet (auditListStyleSheet). GUI thread.
#include <QtGui/QColor>
#include <QtWidgets/QFrame>

#include "services/keys/encryption_audit_service.h"

class QLabel;
class QVBoxLayout;

namespace corvane::ui {

// The rule the widget holding the cards sets once: the metadata block.
QString auditListStyleSheet();

class AuditEventCard : public QFrame {
  Q_OBJECT
 public:
  explicit AuditEventCard(QWidget* parent = nullptr);
  void setEntry(const EncryptionAuditEntry& entry, bool open);
  std::int64_t entryId() const { return id_; }
  bool isOpen() const { return open_; }
  // The detail as the card shows it now (elided to its width while closed).
  QString detailShown() const;
  bool metadataShown() const;
  // The two chips' texts: the type's label and "success" or "failure".
  QString typeText() const { return type_; }
  QString outcomeText() const { return outcome_; }

 signals:
  void toggled(std::int64_t id);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Where the detail begins: after the time and the two chips.
  int detailLeft() const;
  QRect detailRect() const;
  QString elidedDetail() const;
  void makeOpenLabels();
  void syncToolTip();

  std::int64_t id_ = 0;
  bool open_ = false;
  QString time_;
  QString type_;
  QColor typeColour_;
  QString outcome_;
  QColor outcomeColour_;
  QString detail_;
  QColor border_;
  int typeWidth_ = 0;     // the chips' widths, measured once per entry
  int outcomeWidth_ = 0;
  mutable int elidedFor_ = -1;  // the width `elided_` was cut for
  mutable QString elided_;
  QVBoxLayout* column_;
  QLabel* detailFull_ = nullptr;  // made at the first open
  QLabel* metadata_ = nullptr;    // made at the first open
};

}  // namespace corvane::ui
