#pragma once
// AuditEventCard: one event of the encryption audit log on one line: the
// local time, a chip with the type's label and colour, the outcome chip,
// the detail (one elided line while closed, all of it while open) and a
// chevron. A click, Space or Enter asks to open or close it (toggled); an
// open card with metadata shows it as indented JSON in a monospace,
// selectable block. setEntry() refills the card in place. Its border and the
// metadata block are drawn by the list's style sheet (auditListStyleSheet),
// by the card's "tone", so a card costs no style sheet of its own. GUI thread.
#include <QtWidgets/QFrame>

#include "services/keys/encryption_audit_service.h"

class QLabel;

namespace corvane::ui {

class Chip;
class ElidedLabel;

// The rules the widget holding the cards sets once: the card's faint border
// in its tone's colour ("success", "warning" or "error") and the metadata block.
QString auditListStyleSheet();

class AuditEventCard : public QFrame {
  Q_OBJECT
 public:
  explicit AuditEventCard(QWidget* parent = nullptr);
  void setEntry(const EncryptionAuditEntry& entry, bool open);
  std::int64_t entryId() const { return id_; }
  bool isOpen() const { return open_; }
  QString detailShown() const;
  bool metadataShown() const;

 signals:
  void toggled(std::int64_t id);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::int64_t id_ = 0;
  bool open_ = false;
  QLabel* time_;
  Chip* type_;
  Chip* outcome_;
  ElidedLabel* detailLine_;
  QLabel* detailFull_;
  QLabel* chevron_;
  QLabel* metadata_;
};

}  // namespace corvane::ui
