/*
 * Builds a four-page wizard that saves one "sysstate" backup set for this server. The constructor
 * lays out the pages around a scanning placeholder and then requests role detection, whose result
 * arrives later in a callback. That result is kept in the role data shared by the component rows,
 * the Review summary and the metadata of the saved set. A loading flag ties these together: while
 * it is set, the placeholder is shown and the first step cannot be left.
 */
#include "ui/screens/server_backup/system_state_backup_wizard.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/server_backup/server_wizard_rules.h"
#include "ui/screens/server_backup/server_wizard_widgets.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/wizard/wizard_scanning_placeholder.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

SystemStateBackupWizard::SystemStateBackupWizard(PageContext& context, ServerWizardSeams ports)
    : ServerWizard(context, std::move(ports), QStringLiteral("sysstateWizard"), QStringLiteral("System State Backup"),
                   QStringLiteral("Active Directory, registry, boot files, COM+, IIS metabase, certificates."),
                   QStringLiteral("shield"), WizardSchedule{.type = "daily", .time = "03:00"}) {
  // The parameter was moved into the base class, so the host name has to be read through ports_.
  // This must come before reviewStep(), because suggestedName() uses host_.
  const std::optional<std::string> host = ports_.hostName ? ports_.hostName() : std::nullopt;
  host_ = host ? QString::fromStdString(*host) : QStringLiteral("this server");
  componentsBody_ = new QWidget;
  auto* column = bodyColumn(componentsBody_, spacing::s);
  scanning_ = new WizardScanningPlaceholder(context_.bridge, QStringLiteral("shield"),
                                            QStringLiteral("Inspecting installed Windows roles…"),
                                            QStringLiteral("Checking AD, IIS, Certificate Services, DNS, and clustering."));
  column->addWidget(scanning_);
  rows_ = new QWidget;
  bodyColumn(rows_, spacing::s);
  // Hidden until the roles arrive. The layout given to it just above is the one drawComponents()
  // later fetches and fills.
  rows_->hide();
  column->addWidget(rows_);
  column->addStretch(1);
  reviewStep(suggestedName());
  // Runs at save time and reads roles_ then, so the set records the detected roles and not the
  // defaults present when the lambda was made.
  onFinish = [this] {
    save(BackupSet(baseFields(suggestedName(), "sysstate", systemStateMetadata(roles_))));
  };
  refresh();
  // The function is copied so that the background call does not reach into the wizard. If no
  // detector was supplied, default roles are used and loading still ends.
  auto detect = ports_.detectRoles;
  context_.bridge.callFor<SystemStateRoles>([detect] { return detect ? detect() : SystemStateRoles{}; }, this,
                                            [this](SystemStateRoles roles) {
                                              // Both fields must be set before drawComponents(),
                                              // which builds no rows while loading_ is true.
                                              roles_ = roles;
                                              loading_ = false;
                                              drawComponents();
                                              refresh();
                                            });
}

// With host SRV01 this gives "System State — SRV01"; without a host name it ends in "this server".
QString SystemStateBackupWizard::suggestedName() const { return QStringLiteral("System State — ") + host_; }

void SystemStateBackupWizard::drawComponents() {
  scanning_->setVisible(loading_);
  rows_->setVisible(!loading_);
  // Rows are built once: when rows_ already has child widgets, a further call changes visibility
  // only. Redrawing for different roles would need the old rows removed first.
  if (loading_ || !rows_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).isEmpty()) return;
  auto* column = static_cast<QVBoxLayout*>(rows_->layout());
  int index = 0;
  for (const SystemStateComponent& c : systemStateComponents(roles_)) {
    auto* row = new QFrame;
    row->setObjectName(QStringLiteral("sysstateWizard.component.%1").arg(index++));
    row->setProperty("included", c.included);
    // The selector names this one row because QLabel derives from QFrame, so a bare QFrame rule
    // would also border the labels inside. Dots are escaped, as in sysstateWizard\.component\.0,
    // since a style sheet would otherwise read them as class separators. The replacement works on
    // a copy, so the object name stays unchanged.
    row->setStyleSheet(QStringLiteral("QFrame#%1 { background: white; border: 1px solid %2; border-radius: 10px; }")
                           .arg(row->objectName().replace(QLatin1Char('.'), QLatin1String("\\.")),
                                AppTheme::border().name()));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(spacing::m, spacing::s + 2, spacing::m, spacing::s + 2);
    line->setSpacing(spacing::m);
    line->addWidget(iconLabel(c.included ? QStringLiteral("check_circle") : QStringLiteral("remove_circle_outline"), 18,
                              c.included ? AppTheme::success() : AppTheme::muted()),
                    0, Qt::AlignTop);
    line->addWidget(iconLabel(c.icon, 18, c.included ? AppTheme::brand() : AppTheme::muted()), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = wizardText(c.title, 13, QFont::DemiBold, !c.included);
    texts->addWidget(title);
    texts->addWidget(wizardText(c.description, 12, QFont::Normal, true, true));
    // The stretch gives the texts the spare width, which pushes "Not installed" to the right edge.
    line->addLayout(texts, 1);
    if (!c.included) line->addWidget(wizardText(QStringLiteral("Not installed"), 12, QFont::Medium, true), 0, Qt::AlignVCenter);
    row->setAccessibleName(c.title + (c.included ? QStringLiteral(": included") : QStringLiteral(": not installed")));
    column->addWidget(row);
  }
}

// Rewrites the Review items from current state. Before detection reports, the components line is
// derived from default roles.
void SystemStateBackupWizard::update() {
  review_->setItems({
      {QStringLiteral("Components"), systemStateSummary(roles_), QStringLiteral("shield")},
      {QStringLiteral("Destination"), destinations_.summary(), QStringLiteral("cloud")},
      {QStringLiteral("Schedule"), schedule_.summary(), QStringLiteral("event")},
  });
  review_->setNote(QStringLiteral("Restoring System State on a domain controller requires booting into Directory "
                                  "Services Restore Mode (DSRM). Plan downtime accordingly."));
}

// The last value of each step is evaluated during the call, so a change in loading_ or the
// destinations counts only once steps() is called again.
std::vector<WizardStepDef> SystemStateBackupWizard::steps() {
  return {
      {QStringLiteral("Components"),
       QStringLiteral("Windows captures these in a single atomic snapshot. Individual components cannot be excluded — "
                      "restore them in pieces, not the backup."),
       // Not before the roles are in: a set saved meanwhile would record a
       // domain controller as holding no role at all.
       componentsBody_, !loading_},
      {QStringLiteral("Destination"), std::nullopt, destinationStep_, destinations_.isValid()},
      {QStringLiteral("Schedule"), std::nullopt, scheduleStep_, true},
      {QStringLiteral("Review"), std::nullopt, review_, true},
  };
}

}  // namespace corvane::ui
