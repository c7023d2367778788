/*
 * Lays out a decision dialog from top to bottom (an explanation, three icon rows, a tinted note,
 * two buttons) and turns the code it ends with back into a choice. The constructor gives each
 * button its result code and choiceOf reads the same two constants, so a new button needs a change
 * in both places. The rows and the note are created without a parent and are handed over when they
 * are added to body().
 */
#include "ui/screens/encryption/first_encryption_prompt_dialog.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

// One line of the dialog: an icon in its colour and a text.
QWidget* bulletRow(const QString& name, const QString& icon, const QColor& colour, const QString& text) {
  // The icon is aligned to the top so that it stays beside the first line when the text wraps. The
  // stretch of 1 gives the label all the width the icon leaves.
  auto* row = new QWidget;
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::s);
  layout->addWidget(iconLabel(icon, 18, colour), 0, Qt::AlignTop);
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(AppTheme::font(14));
  layout->addWidget(label, 1);
  return row;
}

}  // namespace

FirstEncryptionPromptDialog::FirstEncryptionPromptDialog(QWidget* parent)
    : DecisionDialog(QStringLiteral("encryption.firstPrompt"), QStringLiteral("Encrypt your backups?"), parent) {
  setTitleIcon(QStringLiteral("security"), AppTheme::brand());
  // The texts wrap, so their height follows from the width; a fixed width keeps the line breaks
  // the same.
  setFixedWidth(520);
  // What leaves the machine in the clear is said as it is: file contents are
  // encrypted here, but names, sizes and reports reach the account.
  addText(QStringLiteral("Corvane offers zero-knowledge encryption: your files are encrypted on this device with a key "
                         "derived from a passphrase only you know. File contents are encrypted on this device; file "
                         "names, sizes and backup reports are sent to your account."));
  body()->addSpacing(spacing::xs);
  body()->addWidget(bulletRow(QStringLiteral("encryption.firstPrompt.onlyYou"), QStringLiteral("check_circle"),
                              AppTheme::success(), QStringLiteral("Only you can decrypt your backups.")));
  body()->addWidget(bulletRow(QStringLiteral("encryption.firstPrompt.standard"), QStringLiteral("check_circle"),
                              AppTheme::success(), QStringLiteral("Argon2id + AES-256-GCM (industry standard).")));
  body()->addWidget(bulletRow(QStringLiteral("encryption.firstPrompt.forget"), QStringLiteral("warning"),
                              AppTheme::warning(),
                              QStringLiteral("If you forget the passphrase, your data cannot be recovered — not by us, "
                                             "not by anyone.")));
  body()->addSpacing(spacing::xs);
  auto* note = new TintedBox(AppTheme::brand(), QStringLiteral("info_outline"));
  note->setObjectName(QStringLiteral("encryption.firstPrompt.later"));
  note->addText(QStringLiteral("You can configure encryption later from Settings → Security → Backup Encryption."));
  body()->addWidget(note);

  auto* skip = addButton(QStringLiteral("Skip (insecure)"), skipCode, QStringLiteral("quiet"));
  skip->setObjectName(QStringLiteral("encryption.firstPrompt.skip"));
  auto* configure = addButton(QStringLiteral("Configure Encryption"), configureNowCode, QStringLiteral("filled"),
                              QStringLiteral("lock"));
  configure->setObjectName(QStringLiteral("encryption.firstPrompt.configure"));
  // Skip was added first, so the order is set by hand: focus starts on the configure button and
  // Tab leads from there to Skip.
  configure->setFocus();
  setTabOrder(configure, skip);
}

// Only the two button codes count as an answer. Code 0, which Qt uses for a rejected dialog, gives
// nullopt, so the caller can tell "no answer" from an explicit skip.
std::optional<FirstEncryptionChoice> FirstEncryptionPromptDialog::choiceOf(int code) {
  if (code == configureNowCode) return FirstEncryptionChoice::configureNow;
  if (code == skipCode) return FirstEncryptionChoice::skip;
  return std::nullopt;
}

}  // namespace corvane::ui
