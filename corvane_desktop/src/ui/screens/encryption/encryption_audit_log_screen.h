#pragma once
// EncryptionAuditLogScreen: the pushed page that lists the newest 200
// events of the encryption audit log, newest first, under a summary; a
// card opens to show an event's metadata (the open cards are kept across
// reloads by id); "Export as CSV" writes the loaded events to a file the
// user picks, asking first when that file exists; "Clear Log (Dangerous)"
// wipes the log after three confirmations. Every audit call and the file write run on a worker. Cards
// are built in batches as the list scrolls towards its end. Once closed,
// nothing more is shown. GUI thread.
#include <QtCore/QPointer>

#include <functional>
#include <set>
#include <vector>

#include "common/time_format.h"
#include "services/keys/encryption_audit_service.h"
#include "ui/widgets/encryption_seams.h"
#include "ui/widgets/page.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

class AuditEventCard;
class ProgressRing;

class EncryptionAuditLogScreen : public Page {
  Q_OBJECT
 public:
  // Cards built at a time as the list scrolls.
  static constexpr int kCardBatch = 20;

  // `now` names the export file (tests fix it); empty: the system clock.
  explicit EncryptionAuditLogScreen(PageContext& context, std::function<SystemTime()> now = {},
                                    QWidget* parent = nullptr);

  void markClosed() { closed_ = true; }
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  const std::vector<EncryptionAuditEntry>& entries() const { return entries_; }
  std::int64_t total() const { return total_; }
  const std::set<std::int64_t>& openIds() const { return open_; }
  int builtCards() const { return static_cast<int>(cards_.size()); }
  void refresh();

 private:
  void draw();
  void buildMoreCards();
  void toggle(std::int64_t id);
  void exportCsv();
  void writeCsv(const QString& path);
  void clearLog();

  EncryptionSeams services_;
  std::function<SystemTime()> now_;
  bool loading_ = true;
  bool busy_ = false;
  bool closed_ = false;
  std::vector<EncryptionAuditEntry> entries_;
  std::int64_t total_ = 0;
  std::set<std::int64_t> open_;

  QToolButton* refresh_ = nullptr;
  ProgressRing* ring_ = nullptr;
  QWidget* body_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* empty_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  std::vector<AuditEventCard*> cards_;
  QPushButton* export_ = nullptr;
  QPushButton* clear_ = nullptr;
};

// Pushes the page titled "Encryption Audit Log"; `onClosed` runs once it is closed.
EncryptionAuditLogScreen* openEncryptionAuditLog(PageContext& context, std::function<void()> onClosed = {},
                                                 std::function<SystemTime()> now = {});

}  // namespace corvane::ui
