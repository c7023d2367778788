/*
 * Builds the whole page once in the constructor and then updates it in place: display() writes one
 * job's values into the existing widgets. The tiles are created from detailTiles() for an empty
 * job and later filled by index, so that function's order and count must not depend on the job.
 * placeTiles() arranges them for the current width, first at the end of the constructor and then
 * on each resize. A job's message goes to the error box or the warning box according to its
 * status, and errorText() and warningText() read back what is showing.
 */
#include "ui/screens/history/job_detail.h"

#include <QtGui/QFontDatabase>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/screens/history/history_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/status_badge.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

constexpr int kTileWidth = 160;
constexpr int kTileGap = spacing::m;

// Makes a label without a parent; the layout it is added to hands it to a widget, which then owns
// it. The format is fixed to plain text because Qt's default would guess from the content, and a
// set name such as "<b>x</b>" would be rendered as markup.
QLabel* plain(const QString& name, const QFont& font) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  return label;
}

// Works on a copy because QString::remove changes the string in place. A label "A B" gives "AB",
// so renaming a tile also changes the object names built from it.
QString keyOf(const QString& label) { return QString(label).remove(QLatin1Char(' ')); }

}  // namespace

JobDetail::JobDetail(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("history.detail"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing::m);

  back_ = new QPushButton(QStringLiteral("Back to History"));
  back_->setObjectName(QStringLiteral("history.detail.back"));
  back_->setAccessibleName(QStringLiteral("Back to History"));
  back_->setIcon(QIcon(iconPixmap(QStringLiteral("arrow_back"), 18, AppTheme::brand())));
  // Keeps Return pressed elsewhere in an enclosing dialog from triggering this button.
  back_->setAutoDefault(false);
  back_->setCursor(Qt::PointingHandCursor);
  back_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 4px 2px; }"
                                      " QPushButton:focus { text-decoration: underline; }"));
  connect(back_, &QPushButton::clicked, this, &JobDetail::back);
  column->addWidget(back_, 0, Qt::AlignLeft);

  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("history.detail.card"));
  card->setProperty("card", true);
  auto* body = new QVBoxLayout(card);
  body->setContentsMargins(spacing::xl, spacing::l + 4, spacing::xl, spacing::l + 4);
  body->setSpacing(spacing::s);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(spacing::m);
  name_ = plain(QStringLiteral("history.detail.name"), AppTheme::font(22, QFont::Bold));
  name_->setWordWrap(true);
  titleRow->addWidget(name_, 0);
  badge_ = new StatusBadge;
  badge_->setObjectName(QStringLiteral("history.detail.badge"));
  titleRow->addWidget(badge_, 0, Qt::AlignVCenter);
  // Takes up the spare width, so the badge stays next to the name instead of moving to the right
  // edge.
  titleRow->addStretch(1);
  body->addLayout(titleRow);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  id_ = plain(QStringLiteral("history.detail.id"), mono);
  id_->setProperty("muted", true);
  id_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  body->addWidget(id_);
  auto* divider = new QFrame;
  divider->setProperty("divider", true);
  body->addWidget(divider);

  tilesBox_ = new QWidget;
  tilesGrid_ = new QGridLayout(tilesBox_);
  tilesGrid_->setContentsMargins(0, spacing::xs, 0, spacing::xs);
  tilesGrid_->setHorizontalSpacing(kTileGap);
  tilesGrid_->setVerticalSpacing(spacing::l);
  tilesGrid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Only the labels of the empty job are used here; display() supplies the values. The order of
  // this loop fixes the index by which display() finds each tile.
  for (const auto& [label, value] : detailTiles(BackupJob(BackupJobFields{}))) {
    (void)value;
    auto* box = new QWidget;
    box->setFixedWidth(kTileWidth);
    auto* tile = new QVBoxLayout(box);
    tile->setContentsMargins(0, 0, 0, 0);
    tile->setSpacing(2);
    auto* l = plain(QStringLiteral("history.detail.") + keyOf(label) + QStringLiteral(".label"), AppTheme::font(12));
    l->setText(label);
    l->setProperty("muted", true);
    auto* v = plain(QStringLiteral("history.detail.") + keyOf(label), AppTheme::font(14, QFont::DemiBold));
    v->setWordWrap(true);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    tile->addWidget(l);
    tile->addWidget(v);
    // The box is stored without a parent or a place in the grid; placeTiles() gives it both.
    tiles_.push_back({box, l, v});
  }
  body->addWidget(tilesBox_);

  errorPart_ = new QWidget;
  auto* errorColumn = new QVBoxLayout(errorPart_);
  errorColumn->setContentsMargins(0, 0, 0, 0);
  errorColumn->setSpacing(spacing::m);
  auto* divider2 = new QFrame;
  divider2->setProperty("divider", true);
  errorColumn->addWidget(divider2);
  // A failed run's message is an error; a run that stored its point but
  // has something to say (a warning it ended with) is not shown as failed.
  errorBox_ = new TintedBox(AppTheme::error(), QStringLiteral("error_outline"));
  errorBox_->setObjectName(QStringLiteral("history.detail.errorBox"));
  error_ = errorBox_->addText(QString(), AppTheme::error().darker(140), 13);
  error_->setObjectName(QStringLiteral("history.detail.error"));
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  errorColumn->addWidget(errorBox_);
  warningBox_ = new TintedBox(AppTheme::warning(), QStringLiteral("warning"));
  warningBox_->setObjectName(QStringLiteral("history.detail.warningBox"));
  warning_ = warningBox_->addText(QString(), AppTheme::warning().darker(160), 13);
  warning_->setObjectName(QStringLiteral("history.detail.warning"));
  warning_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  errorColumn->addWidget(warningBox_);
  body->addWidget(errorPart_);
  column->addWidget(card);
  column->addStretch(1);
  // Must come after the loop that fills tiles_. Since columns_ starts at 0 and the computed count
  // is at least 1, this first call cannot return early and places every tile.
  placeTiles();
}

// Replaces everything shown for the previous job, so the page can be reused for any number of
// jobs. detailTiles() must return at least tiles_.size() entries, because the loop indexes its
// result without a check.
void JobDetail::display(const BackupJob& job) {
  name_->setText(QString::fromStdString(job.backupSetName()));
  badge_->setStatus(QString::fromStdString(job.status()));
  id_->setText(QStringLiteral("Job ID: ") + QString::fromStdString(job.id()));
  const auto values = detailTiles(job);
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    tiles_[i].value->setText(values[i].second);
    tiles_[i].box->setAccessibleName(values[i].first + QStringLiteral(": ") + values[i].second);
  }
  const auto& message = job.errorMessage();
  const bool completed = job.status() == "completed";
  // The outer part decides whether a message appears at all; the two lines below only choose the
  // box. An empty but present message still shows its box.
  errorPart_->setVisible(message.has_value());
  errorBox_->setVisible(!completed);
  warningBox_->setVisible(completed);
  // The other label is cleared as well, so no text of an earlier job stays behind in the hidden
  // box.
  QLabel* shown = completed ? warning_ : error_;
  (completed ? error_ : warning_)->clear();
  shown->setText(message ? QString::fromStdString(*message) : QString());
  shown->setAccessibleName(shown->text());
  // Reads the name label and the badge, so it has to follow the calls above that set them.
  setAccessibleName(name_->text() + QStringLiteral(", ") + badge_->look().label);
}

std::vector<std::pair<QString, QString>> JobDetail::tiles() const {
  std::vector<std::pair<QString, QString>> out;
  for (const Tile& t : tiles_) out.emplace_back(t.label->text(), t.value->text());
  return out;
}

// isVisibleTo(this) asks whether the part would be visible if this page were, so the answer is
// right even while the page itself is not on screen.
QString JobDetail::errorText() const {
  return errorPart_->isVisibleTo(this) && errorBox_->isVisibleTo(this) ? error_->text() : QString();
}

QString JobDetail::warningText() const {
  return errorPart_->isVisibleTo(this) && warningBox_->isVisibleTo(this) ? warning_->text() : QString();
}

void JobDetail::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeTiles();
}

// Rebuilds the grid only when the number of columns changes; a resize that keeps the count returns
// before touching it.
void JobDetail::placeTiles() {
  // As many 160-px tiles per line as the card's inner width holds.
  const int inner = std::max(kTileWidth, width() - 2 * spacing::xl - 2);
  // n tiles need n widths and n - 1 gaps, hence one gap is added before dividing. With a gap of
  // 12, an inner width of 500 gives 512 / 172 = 2 columns: two tiles need 332, three would need
  // 504. The upper bound requires tiles_ not to be empty.
  const int columns = std::clamp((inner + kTileGap) / (kTileWidth + kTileGap), 1, static_cast<int>(tiles_.size()));
  if (columns == columns_) return;
  columns_ = columns;
  // All boxes leave the grid before any is added again, so no cell is shared. removeWidget()
  // neither deletes nor reparents a box.
  for (const Tile& t : tiles_) tilesGrid_->removeWidget(t.box);
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    // Fills row by row: with 3 columns, tile 5 lands in row 1, column 2.
    tilesGrid_->addWidget(tiles_[i].box, static_cast<int>(i) / columns, static_cast<int>(i) % columns,
                          Qt::AlignLeft | Qt::AlignTop);
  }
}

}  // namespace corvane::ui
