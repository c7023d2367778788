/*
 * Fills the destination step of a file restore with a card that states how many files were chosen
 * and offers a way back. It restores nothing: the request is read for its file count only, and the
 * Back button's click is passed on as backRequested for the owner to act on.
 */
#include "ui/screens/restore/destination_panel_placeholder.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

PlaceholderDestinationPanel::PlaceholderDestinationPanel(PageContext&, FileRestoreRequest request, QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("restore.destination"));
  setProperty("card", true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(spacing::xl, spacing::l, spacing::xl, spacing::xl);
  auto* text = new QLabel(QStringLiteral("%1 files chosen. Restoring them is not part of this build yet.")
                              .arg(request.files.size()));
  text->setObjectName(QStringLiteral("restore.destination.text"));
  text->setTextFormat(Qt::PlainText);
  layout->addWidget(text);
  auto* back = new QPushButton(QStringLiteral("Back"));
  back->setObjectName(QStringLiteral("restore.destination.back"));
  // Keeps Enter from pressing Back when the panel sits inside a dialog.
  back->setAutoDefault(false);
  connect(back, &QPushButton::clicked, this, &PlaceholderDestinationPanel::backRequested);
  layout->addWidget(back, 0, Qt::AlignLeft);
}

}  // namespace corvane::ui
