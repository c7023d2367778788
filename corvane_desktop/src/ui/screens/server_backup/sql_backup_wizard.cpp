/*
 * Builds the SQL Server backup wizard and turns its choices into a backup set. The build methods
 * create the step bodies once; after that, click and edit handlers change plain members such as
 * authMode_, databasesText_ and backupType_ and call refresh(), while update() writes those
 * members back into the widgets. Slow host work (finding instances, testing a login, listing
 * databases, reading the vault) goes through bridge.callFor, where one lambda does the work on
 * copied values and a second one stores the result in the members. submit() builds the set and,
 * for a SQL login, hands save() a job that stores the credential.
 */
#include "ui/screens/server_backup/sql_backup_wizard.h"

#include <QtCore/QDateTime>
#include <QtCore/QSignalBlocker>
#include <QtGui/QAction>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "common/errors.h"

#include "ui/screens/server_backup/server_wizard_rules.h"
#include "ui/screens/server_backup/server_wizard_widgets.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/spinner.h"
#include "ui/wizard/wizard_scanning_placeholder.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

namespace {

// One row of the backup type choice. value is the key that goes into backupType_, the tile's
// object name and the set's metadata; caption and description are only shown.
struct BackupTypeText {
  const char* value;
  const char* caption;
  const char* description;
};
// The order here is the order of the tiles. update() finds the chosen tile by the last dotted part
// of its object name, so each value must be unique, and steps() compares with "log" by name.
constexpr BackupTypeText kBackupTypes[] = {
    {"full", "Full backup",
     "Complete backup of every selected database. Required at least once before differential or log backups."},
    {"differential", "Differential backup", "Only changes since the last full backup. Faster + smaller than full."},
    {"log", "Transaction log backup",
     "Log records since the last log backup. Enables point-in-time recovery. Requires FULL recovery model."},
};

QLabel* caption(const QString& text, QWidget* buddy) {
  auto* label = wizardText(text, 12, QFont::DemiBold, true);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

// Creates all step bodies, then starts the search for instances. The bodies must exist before
// refresh(), because update() uses their widgets without null checks. The wizard is usable at once
// and shows the scanning placeholder until the search answers.
SqlBackupWizard::SqlBackupWizard(PageContext& context, ServerWizardSeams ports, QWidget* parent)
    : ServerWizard(context, std::move(ports), QStringLiteral("sqlWizard"), QStringLiteral("SQL Server Backup"),
                   QStringLiteral("Full, differential, and transaction log backups via VSS + native BACKUP."),
                   QStringLiteral("storage"), WizardSchedule{.type = "daily", .time = "01:00"}) {
  // The flags are passed again because setParent() with a parent alone resets the window flags,
  // which would turn a window into an embedded child.
  if (parent) setParent(parent, windowFlags());
  buildInstanceStep();
  buildAuthStep();
  buildDatabaseStep();
  reviewStep(suggestedName());
  // The handler already installed is kept and called first, so this one adds to it instead of
  // replacing it. It is called unchecked, so it has to be set by this point.
  auto toStep = onStepChanged;
  onStepChanged = [this, toStep](int index) {
    toStep(index);
    // Steps count from zero in the order of steps(), so 5 is Review. A step added before it shifts
    // this number, and possibly the 2 that update() tests for the database step.
    if (index == 5) lookUpReplacedLogin();
  };
  onFinish = [this] { submit(); };
  refresh();
  // The function is copied so that the worker does not reach into the wizard's members. An empty
  // function counts as a search that found nothing.
  auto list = ports_.listSqlInstances;
  context_.bridge.callFor<std::vector<SqlInstanceInfo>>(
      [list] { return list ? list() : std::vector<SqlInstanceInfo>{}; }, this,
      [this](std::vector<SqlInstanceInfo> found) {
        instances_ = std::move(found);
        // The first instance is preselected, which makes the first step valid without a click.
        // With none found selected_ stays empty, and the step cannot be completed.
        selected_ = instances_.empty() ? std::nullopt : std::optional<SqlInstanceInfo>(instances_.front());
        loading_ = false;
        drawInstances();
        refresh();
      });
}

// Stacks the placeholder, the "none found" notice and an empty layout for the tiles.
// drawInstances() later decides which of them shows: the placeholder while loading_ is set, the
// notice when loading has ended with an empty list.
void SqlBackupWizard::buildInstanceStep() {
  instanceBody_ = new QWidget;
  auto* column = bodyColumn(instanceBody_, spacing::s);
  scanning_ = new WizardScanningPlaceholder(context_.bridge, QStringLiteral("storage"),
                                            QStringLiteral("Scanning for SQL Server instances…"),
                                            QStringLiteral("Querying Windows services for MSSQLSERVER and named instances."));
  column->addWidget(scanning_);
  noInstance_ = noticeBox(QStringLiteral("sqlWizard.noInstance"), AppTheme::warning(), QStringLiteral("warning"),
                          QStringLiteral("No SQL Server engine services were found on this machine. Install SQL Server "
                                         "(or SQL Express) and restart the wizard."));
  noInstance_->hide();
  column->addWidget(noInstance_);
  instanceTiles_ = new QVBoxLayout;
  instanceTiles_->setSpacing(spacing::s);
  column->addLayout(instanceTiles_);
  column->addStretch(1);
}

// Adds tiles only for instances that have none yet, so update() can call it on every refresh. With
// 2 tiles and 3 instances, only index 2 is built. Tile i always stands for instances_[i], and
// update() indexes by that rule, so instances_ must not be reordered or become shorter than tiles_
// once tiles exist.
void SqlBackupWizard::drawInstances() {
  scanning_->setVisible(loading_);
  noInstance_->setVisible(!loading_ && instances_.empty());
  for (std::size_t i = tiles_.size(); i < instances_.size(); ++i) {
    const SqlInstanceInfo& info = instances_[i];
    const QString title = info.isDefaultInstance()
                              ? QStringLiteral("Default instance")
                              : QStringLiteral("Named instance: ") + QString::fromStdString(info.instanceName);
    ChoiceTile t = makeChoiceTile(QStringLiteral("sqlWizard.instance.%1").arg(i), title, QString());
    auto* target = wizardText(QString::fromStdString(info.connectionTarget), 12);
    target->setObjectName(t.tile->objectName() + QStringLiteral(".target"));
    QFont mono(QStringLiteral("monospace"));
    // The style hint lets Qt choose another fixed-width font where no family is called
    // "monospace". The size is set again because this new font does not inherit the label's.
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(12);
    target->setFont(mono);
    t.tile->column()->addWidget(target);
    auto* chip = new Chip(info.running ? QStringLiteral("Running") : QStringLiteral("Stopped"),
                          info.running ? AppTheme::success() : AppTheme::muted());
    chip->setObjectName(t.tile->objectName() + QStringLiteral(".state"));
    t.tile->row()->addWidget(chip, 0, Qt::AlignVCenter);
    // The handler keeps the service name, not an index or a pointer into instances_, and looks the
    // instance up at click time. If no entry has that name, the selection stays as it was.
    const std::string service = info.serviceName;
    auto choose = [this, service] {
      for (const auto& candidate : instances_)
        if (candidate.serviceName == service) selected_ = candidate;
      refresh();
    };
    connect(t.tile, &WizardTile::clicked, this, choose);
    connect(t.button, &QAbstractButton::clicked, this, choose);
    instanceTiles_->addWidget(t.tile);
    tiles_.push_back(t);
  }
}

// Builds the two mode tiles and, below them, the login fields that update() shows for "sql" only.
// The mode strings are compared literally in authCanProceed(), update(), listDatabases() and
// submit(), so renaming one means changing them all.
void SqlBackupWizard::buildAuthStep() {
  authBody_ = new QWidget;
  auto* column = bodyColumn(authBody_);
  const struct {
    const char* mode;
    const char* caption;
    const char* description;
  } modes[] = {
      {"windows", "Windows authentication",
       "Recommended for self-hosted instances. Uses the Corvane service account's Windows credentials. Requires the "
       "agent to run with sysadmin or db_backupoperator on the SQL instance."},
      {"sql", "SQL Server authentication",
       "Uses a SQL login (username + password). Stored encrypted in your machine's credential vault. Suitable for "
       "hosted SQL Server and instances where Windows auth isn't an option."},
  };
  for (const auto& m : modes) {
    ChoiceTile t = makeChoiceTile(QStringLiteral("sqlWizard.auth.") + QLatin1String(m.mode),
                                  QString::fromUtf8(m.caption), QString::fromUtf8(m.description));
    const QString mode = QString::fromUtf8(m.mode);
    auto choose = [this, mode] {
      authMode_ = mode;
      refresh();
    };
    // Tile and button are both connected, so a click on either one chooses the mode. Choosing the
    // same mode twice does no harm, as the handler only assigns.
    connect(t.tile, &WizardTile::clicked, this, choose);
    connect(t.button, &QAbstractButton::clicked, this, choose);
    column->addWidget(t.tile);
    modeTiles_.push_back(t);
  }
  loginFields_ = new QWidget;
  auto* fields = bodyColumn(loginFields_, spacing::xs + 2);
  login_ = new QLineEdit;
  login_->setObjectName(QStringLiteral("sqlWizard.login"));
  login_->setAccessibleName(QStringLiteral("SQL login (username)"));
  login_->setPlaceholderText(QStringLiteral("e.g. backup_svc, sa"));
  fields->addWidget(caption(QStringLiteral("SQL login (username)"), login_));
  fields->addWidget(login_);
  fields->addSpacing(spacing::xs);
  password_ = new QLineEdit;
  password_->setObjectName(QStringLiteral("sqlWizard.password"));
  password_->setAccessibleName(QStringLiteral("Password"));
  password_->setEchoMode(QLineEdit::Password);
  reveal_ = password_->addAction(QIcon(iconPixmap(QStringLiteral("visibility"), 18, AppTheme::muted())),
                                 QLineEdit::TrailingPosition);
  reveal_->setObjectName(QStringLiteral("sqlWizard.password.reveal"));
  // Only the flag changes here; update() derives the echo mode, the icon and the tooltip from it,
  // so the three cannot disagree.
  connect(reveal_, &QAction::triggered, this, [this] {
    passwordShown_ = !passwordShown_;
    refresh();
  });
  fields->addWidget(caption(QStringLiteral("Password"), password_));
  fields->addWidget(password_);
  // An edit of either field makes the last test's result stale.
  connect(login_, &QLineEdit::textEdited, this, [this] { clearTest(); });
  connect(password_, &QLineEdit::textEdited, this, [this] { clearTest(); });
  fields->addSpacing(spacing::s);
  auto* testRow = new QHBoxLayout;
  testRow->setSpacing(spacing::s);
  test_ = named(
      withIcon(pushButton(QStringLiteral("Test connection")), QStringLiteral("network_check"), 16, AppTheme::brand()),
      QStringLiteral("sqlWizard.test"));
  connect(test_, &QPushButton::clicked, this, [this] { runTest(); });
  // The spinner is a child of the button and sits over the place of its icon. While a test runs,
  // update() swaps the icon for a transparent one of the same size.
  testSpinner_ = new Spinner(context_.bridge, AppTheme::brand(), 14, test_);
  testSpinner_->move(16, 11);
  testSpinner_->hide();
  testRow->addWidget(test_);
  outcomeIcon_ = new QLabel;
  outcomeIcon_->setFixedSize(18, 18);
  testRow->addWidget(outcomeIcon_);
  outcome_ = wizardText(QString(), 12, QFont::Medium, false, true);
  outcome_->setObjectName(QStringLiteral("sqlWizard.testMessage"));
  testRow->addWidget(outcome_, 1);
  fields->addLayout(testRow);
  column->addWidget(loginFields_);
  column->addStretch(1);
}

// Builds the database choice and the backup type tiles. databasesText_ is the one record of the
// chosen names: typing in the field and ticking a detected database both change it, and both views
// are redrawn from it.
void SqlBackupWizard::buildDatabaseStep() {
  databaseBody_ = new QWidget;
  auto* column = bodyColumn(databaseBody_, spacing::s);
  column->addWidget(sectionHeading(QStringLiteral("Databases")));
  allSwitch_ = new QCheckBox(QStringLiteral("All user databases"));
  allSwitch_->setObjectName(QStringLiteral("sqlWizard.allDatabases"));
  allSwitch_->setFont(AppTheme::font(13, QFont::DemiBold));
  connect(allSwitch_, &QCheckBox::clicked, this, [this](bool on) {
    allDatabases_ = on;
    refresh();
  });
  column->addWidget(allSwitch_, 0, Qt::AlignLeft);  // a click beside its text is no click on it
  column->addWidget(wizardText(QStringLiteral("Skip the system DBs (master, model, msdb, tempdb) and back up everything else."),
                               12, QFont::Normal, true, true));
  // The field, the status line and the detected list share one parent, so update() can hide them
  // together when all user databases are chosen.
  namesRow_ = new QWidget;
  auto* names = bodyColumn(namesRow_, spacing::xs + 2);
  names_ = new QLineEdit;
  names_->setObjectName(QStringLiteral("sqlWizard.databases"));
  names_->setAccessibleName(QStringLiteral("Database names (comma-separated)"));
  names_->setPlaceholderText(QStringLiteral("AdventureWorks, ReportServer, MyApp_Prod"));
  // textEdited reports the user's typing but not setText(), so update() can write the field
  // without coming back here.
  connect(names_, &QLineEdit::textEdited, this, [this](const QString& text) {
    databasesText_ = text;
    refresh();
  });
  names->addWidget(caption(QStringLiteral("Database names (comma-separated)"), names_));
  names->addWidget(names_);
  detectedStatus_ = wizardText(QString(), 12, QFont::Normal, true, true);
  detectedStatus_->setObjectName(QStringLiteral("sqlWizard.detected.status"));
  names->addWidget(detectedStatus_);
  detectedList_ = new QWidget;
  detectedList_->setObjectName(QStringLiteral("sqlWizard.detected"));
  // Constructing the layout with the widget installs it there; drawDetectedDatabases() reaches it
  // again through detectedList_->layout().
  new FlowLayout(detectedList_, spacing::m, spacing::xs);
  names->addWidget(detectedList_);
  column->addWidget(namesRow_);
  column->addSpacing(spacing::m);
  column->addWidget(sectionHeading(QStringLiteral("Backup type")));
  for (const auto& type : kBackupTypes) {
    ChoiceTile t = makeChoiceTile(QStringLiteral("sqlWizard.type.") + QLatin1String(type.value),
                                  QString::fromUtf8(type.caption), QString::fromUtf8(type.description));
    const QString value = QString::fromUtf8(type.value);
    auto choose = [this, value] {
      backupType_ = value;
      refresh();
    };
    connect(t.tile, &WizardTile::clicked, this, choose);
    connect(t.button, &QAbstractButton::clicked, this, choose);
    column->addWidget(t.tile);
    typeTiles_.push_back(t);
  }
  column->addStretch(1);
}

// Parsed afresh from the text on each call, so there is no second list to keep in step with
// databasesText_.
QStringList SqlBackupWizard::databaseList() const { return sqlDatabaseList(databasesText_); }

QString SqlBackupWizard::suggestedName() const {
  return sqlSuggestedName(selected_, allDatabases_, databaseList(), backupType_);
}

// Windows mode needs no input. For a SQL login the name is trimmed but the password is not: a name
// of two spaces is refused, a password of two spaces is accepted. A successful connection test is
// not required.
bool SqlBackupWizard::authCanProceed() const {
  if (authMode_ == QLatin1String("windows")) return true;
  return !login_->text().trimmed().isEmpty() && !password_->text().isEmpty();
}

bool SqlBackupWizard::canTest() const {
  return selected_.has_value() && !login_->text().trimmed().isEmpty() && !password_->text().isEmpty();
}

// Drops everything that was derived from the old login text. That includes the note about a
// replaced login, which is worked out again on entering Review.
void SqlBackupWizard::clearTest() {
  testOk_.reset();
  testMessage_.clear();
  replacedNote_.reset();
  refresh();
}

// Runs one login test at a time: testing_ is set before the call starts and turns away a second
// one until the result handler clears it. The old outcome is removed first, so it is not shown
// beside a running test.
void SqlBackupWizard::runTest() {
  if (!selected_ || testing_ || !canTest()) return;
  testing_ = true;
  testOk_.reset();
  testMessage_.clear();
  refresh();
  auto test = ports_.testSqlLogin;
  const std::string target = selected_->connectionTarget;
  // Trimmed just as in submit(), so the name tested is the name that would be saved.
  const std::string login = login_->text().trimmed().toStdString();
  // The password is copied for the worker only and dropped with it.
  auto password = std::make_shared<std::string>(password_->text().toStdString());
  // The shared_ptr lets the worker lambda overwrite the password even though its captures are
  // const, and copies of the lambda share one string. Without a test function the result is a
  // failure with a message, not a crash.
  context_.bridge.callFor<SqlTestResult>(
      [test, target, login, password] {
        SqlTestResult r = test ? test(target, login, *password) : SqlTestResult{false, QStringLiteral("Could not run sqlcmd")};
        std::fill(password->begin(), password->end(), '\0');
        return r;
      },
      this, [this](SqlTestResult result) {
        testing_ = false;
        testOk_ = result.ok;
        testMessage_ = result.message;
        refresh();
      });
}

// Prepares the Review note that warns when saving would change a login other backup sets rely on.
// It needs two things: at least one set that refers to this instance's credential, and a stored
// login that differs from the typed one.
void SqlBackupWizard::lookUpReplacedLogin() {
  // Only a SQL login replaces anything; the vault is read off the GUI thread.
  if (authMode_ != QLatin1String("sql") || !selected_ || !ports_.vault) {
    replacedNote_.reset();
    return;
  }
  // submit() saves under this same id, so a set whose credential_id equals it would use the new
  // login after saving.
  const std::string key = sqlCredentialId(*selected_);
  std::vector<QString> users;
  for (const auto& s : context_.bridge.state().backupSets()) {
    // The is_object() check comes first because value() throws on JSON that is not an object. A
    // missing credential_id reads as an empty string.
    const auto& m = s.typeMetadata();
    if (s.backupType() == "sql" && m && m->is_object() && m->value("credential_id", std::string()) == key)
      users.push_back(QString::fromStdString(s.name()));
  }
  if (users.empty()) {
    replacedNote_.reset();
    return;
  }
  CredentialVault* vault = ports_.vault;
  const std::string login = login_->text().trimmed().toStdString();
  auto password = std::make_shared<std::string>(password_->text().toStdString());
  const QString target = QString::fromStdString(selected_->connectionTarget);
  context_.bridge.callFor<bool>(
      [vault, key, login, password] {
        const std::optional<SqlCredential> held = vault->readCredential(key);
        // With nothing stored under the key there is nothing to replace, so this is false. A
        // change of either the name or the password alone is enough to make it true.
        const bool differs = held && (held->username != login || held->password != *password);
        std::fill(password->begin(), password->end(), '\0');
        return differs;
      },
      this, [this, users, target](bool differs) {
        QStringList names;
        // Sets called A and B give: Saving replaces the SQL login that "A", "B" use on the chosen
        // target.
        for (const auto& n : users) names << QStringLiteral("\"%1\"").arg(n);
        replacedNote_ = differs ? std::optional<QString>(QStringLiteral("Saving replaces the SQL login that %1 use on %2.")
                                                             .arg(names.join(QStringLiteral(", ")), target))
                                : std::nullopt;
        refresh();
      });
}

// Asks the instance for its databases, once for each change of target or login. update() calls it
// on every refresh of the database step, so the early returns are what keep it from asking again
// each time. Windows mode passes an empty login and password.
void SqlBackupWizard::listDatabases() {
  if (!selected_ || !ports_.listSqlDatabases || detecting_) return;
  const bool sqlLogin = authMode_ == QLatin1String("sql");
  const std::string login = sqlLogin ? login_->text().trimmed().toStdString() : std::string();
  auto password = std::make_shared<std::string>(sqlLogin ? password_->text().toStdString() : std::string());
  // Newlines separate the parts, so target "A" with login "BC" does not look like target "AB" with
  // login "C". The password goes in as a hash, so detectedFor_ does not hold its text.
  const std::string key = selected_->connectionTarget + '\n' + login + '\n' +
                          std::to_string(std::hash<std::string>()(*password));
  if (key == detectedFor_) return;
  detecting_ = true;
  // Recorded before the answer is known, so a failed listing is not repeated on each refresh. It
  // is tried again once the target, login or password differs.
  detectedFor_ = key;
  detected_.clear();
  detectError_.reset();
  // Makes the next draw remove the boxes of the previous listing, which belong to another instance
  // or login.
  detectedDrawn_ = false;
  auto list = ports_.listSqlDatabases;
  const std::string target = selected_->connectionTarget;
  context_.bridge.callFor<SqlDatabaseListing>(
      [list, target, login, password] {
        SqlDatabaseListing listing = list(target, login, *password);
        std::fill(password->begin(), password->end(), '\0');
        return listing;
      },
      this, [this, key](SqlDatabaseListing listing) {
        // Cleared before refresh(), so that update() can start a new listing if the instance or
        // login changed while this one ran.
        detecting_ = false;
        if (key != detectedFor_) return;
        detected_ = std::move(listing.names);
        detectError_ = std::move(listing.error);
        detectedDrawn_ = false;
        refresh();
      });
}

// Shows the state of the listing and its check boxes. The order of the tests matters: a running
// search comes before an old result, an error before "none found", and an empty detectedFor_ means
// nothing was asked yet, so no text is shown.
void SqlBackupWizard::drawDetectedDatabases() {
  if (detecting_) detectedStatus_->setText(QStringLiteral("Looking for the databases of this instance…"));
  else if (detectError_) detectedStatus_->setText(QStringLiteral("Could not list the databases: ") + *detectError_);
  else if (detectedFor_.empty()) detectedStatus_->clear();
  else if (detected_.empty()) detectedStatus_->setText(QStringLiteral("No user databases found on this instance."));
  else detectedStatus_->setText(QStringLiteral("Databases on this instance (tick to add):"));
  detectedStatus_->setVisible(!detectedStatus_->text().isEmpty());
  // Boxes are rebuilt only for a new listing. A click on a box leads back here through
  // pickDatabase() and refresh(), and rebuilding each time would delete the box while its own
  // signal is still being handled.
  if (!detectedDrawn_) {
    detectedDrawn_ = true;
    for (QCheckBox* box : detectedChecks_) delete box;
    detectedChecks_.clear();
    for (std::size_t i = 0; i < detected_.size(); ++i) {
      auto* box = new QCheckBox(detected_[i]);
      box->setObjectName(QStringLiteral("sqlWizard.detected.%1").arg(i));
      box->setFont(AppTheme::font(13));
      const QString name = detected_[i];
      connect(box, &QCheckBox::clicked, this, [this, name](bool on) { pickDatabase(name, on); });
      detectedList_->layout()->addWidget(box);
      detectedChecks_.push_back(box);
    }
  }
  detectedList_->setVisible(!detectedChecks_.empty());
  // The ticks follow the text, so typing a detected name ticks its box. The match is exact and
  // case-sensitive: "sales" does not tick "Sales".
  const QStringList typed = databaseList();
  for (QCheckBox* box : detectedChecks_) {
    const QSignalBlocker block(box);
    box->setChecked(typed.contains(box->text()));
  }
}

// Turns a tick into an edit of the text. With A and B listed, ticking C gives "A, B, C"; ticking a
// name already typed adds no second copy, while unticking removes every copy.
void SqlBackupWizard::pickDatabase(const QString& name, bool picked) {
  QStringList names = databaseList();
  if (picked && !names.contains(name)) names << name;
  if (!picked) names.removeAll(name);
  databasesText_ = names.join(QStringLiteral(", "));
  refresh();
}

// Brings the widgets in line with the members. The listing starts before drawDetectedDatabases(),
// so its "looking" message appears in the same pass, and drawInstances() runs before the loop that
// marks the chosen tile, so new tiles are included.
void SqlBackupWizard::update() {
  if (currentStep() == 2 && !allDatabases_) listDatabases();
  drawDetectedDatabases();
  drawInstances();
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const bool chosen = selected_ && instances_[i].serviceName == selected_->serviceName;
    tiles_[i].tile->setSelected(chosen);
    // setChecked() would otherwise emit toggled() for a change the user did not make.
    const QSignalBlocker block(tiles_[i].button);
    tiles_[i].button->setChecked(chosen);
  }
  for (auto& t : modeTiles_) {
    // "sqlWizard.auth.sql" ends with ".sql" and is chosen when authMode_ is "sql". The dot makes
    // the whole last part match, not just its ending.
    const bool chosen = t.tile->objectName().endsWith(QLatin1Char('.') + authMode_);
    t.tile->setSelected(chosen);
    const QSignalBlocker block(t.button);
    t.button->setChecked(chosen);
  }
  // Leaving SQL mode only hides the fields; they keep their text.
  loginFields_->setVisible(authMode_ == QLatin1String("sql"));
  password_->setEchoMode(passwordShown_ ? QLineEdit::Normal : QLineEdit::Password);
  reveal_->setIcon(QIcon(iconPixmap(passwordShown_ ? QStringLiteral("visibility_off") : QStringLiteral("visibility"), 18,
                                    AppTheme::muted())));
  reveal_->setToolTip(passwordShown_ ? QStringLiteral("Hide password") : QStringLiteral("Show password"));
  reveal_->setText(reveal_->toolTip());
  test_->setText(testing_ ? QStringLiteral("Testing…") : QStringLiteral("Test connection"));
  test_->setEnabled(!testing_ && canTest());
  if (testing_) {
    // A transparent icon of the same size keeps the button's text in place under the spinner;
    // removing the icon would shift it.
    QPixmap blank(16, 16);
    blank.fill(Qt::transparent);
    test_->setIcon(QIcon(blank));
  } else {
    test_->setIcon(QIcon(iconPixmap(QStringLiteral("network_check"), 16, AppTheme::brand())));
  }
  testSpinner_->setVisible(testing_);
  outcomeIcon_->setVisible(testOk_.has_value());
  outcome_->setVisible(testOk_.has_value());
  // Without an outcome the icon and message are already hidden, so their old content can stay.
  if (testOk_) {
    const QColor colour = *testOk_ ? AppTheme::success() : AppTheme::error();
    outcomeIcon_->setPixmap(iconPixmap(*testOk_ ? QStringLiteral("check_circle") : QStringLiteral("error"), 18, colour));
    outcome_->setText(testMessage_);
    outcome_->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
  }
  {
    const QSignalBlocker block(allSwitch_);
    allSwitch_->setChecked(allDatabases_);
  }
  namesRow_->setVisible(!allDatabases_);
  // Written only when it differs, because setText() moves the cursor to the end, which would
  // disturb someone typing in the middle of the list.
  if (names_->text() != databasesText_) names_->setText(databasesText_);
  for (auto& t : typeTiles_) {
    const bool chosen = t.tile->objectName().endsWith(QLatin1Char('.') + backupType_);
    t.tile->setSelected(chosen);
    const QSignalBlocker block(t.button);
    t.button->setChecked(chosen);
  }
  const QStringList databases = databaseList();
  review_->setItems({
      {QStringLiteral("Instance"), selected_ ? QString::fromStdString(selected_->connectionTarget) : QStringLiteral("—"),
       QStringLiteral("storage")},
      {QStringLiteral("Authentication"),
       authMode_ == QLatin1String("windows") ? QStringLiteral("Windows authentication")
                                             : QStringLiteral("SQL login: ") + login_->text(),
       QStringLiteral("key")},
      {QStringLiteral("Databases"),
       allDatabases_ ? QStringLiteral("All user databases") : databases.join(QStringLiteral(", ")),
       QStringLiteral("checklist")},
      {QStringLiteral("Backup type"), sqlBackupTypeLabel(backupType_), QStringLiteral("tune")},
      {QStringLiteral("Destination"), destinations_.summary(), QStringLiteral("cloud")},
      {QStringLiteral("Schedule"), schedule_.summary(), QStringLiteral("event")},
  });
  QString note = authMode_ == QLatin1String("windows")
                     ? QStringLiteral("Backups use Windows authentication. Make sure the Corvane service account has "
                                      "sysadmin or db_backupoperator on this instance.")
                     : QStringLiteral("Backups use SQL Server authentication. The credential is stored encrypted on "
                                      "this machine's vault and is never synced to the cloud.");
  // Present only when lookUpReplacedLogin() found a stored login that saving would change; it
  // follows the general note as its own paragraph.
  if (replacedNote_) note += QStringLiteral("\n\n") + *replacedNote_;
  review_->setNote(note);
  // The field starts with the suggestion until the user types a name.
  if (!nameTyped_ && review_->nameField()->text() != suggestedName()) review_->nameField()->setText(suggestedName());
}

// Collects the choices into a backup set and passes it to save(). For Windows authentication work
// stays empty, as there is no credential to store. For a SQL login the job carries copies of the
// fields and does not touch the widgets.
void SqlBackupWizard::submit() {
  if (!selected_) return;
  BackupSet set(baseFields(suggestedName(), "sql",
                           sqlMetadata(*selected_, authMode_, allDatabases_, databaseList(), backupType_)));
  std::function<void()> work;
  if (authMode_ == QLatin1String("sql")) {
    CredentialVault* vault = ports_.vault;
    const std::string key = sqlCredentialId(*selected_);
    // Shared so that copies of the std::function refer to one credential. The vault is captured as
    // a plain pointer, so it must outlive the job.
    auto credential = std::make_shared<SqlCredential>(SqlCredential{
        login_->text().trimmed().toStdString(), password_->text().toStdString(), std::chrono::system_clock::now(),
        std::nullopt});
    // The login must be on disk before a set that needs it exists.
    work = [vault, key, credential] {
      if (!vault || !vault->saveCredential(*credential, key)) throw StateError("Failed to save credential to vault");
      if (!vault->flushPending()) throw StateError("Could not write the credential vault");
    };
  }
  save(std::move(set), std::move(work));
}

// Describes the six steps, with their validity taken from the current members. The positions are
// part of the contract: update() and the step handler in the constructor refer to steps 2 and 5 by
// number.
std::vector<WizardStepDef> SqlBackupWizard::steps() {
  // Only the log type adds a hint about the interval to the Schedule step; the other types show no
  // subtitle there.
  const bool logType = backupType_ == QLatin1String("log");
  return {
      {QStringLiteral("Pick instance"), QStringLiteral("SQL Server instances detected on this machine."),
       instanceBody_, selected_.has_value()},
      {QStringLiteral("Authentication"),
       QStringLiteral("Choose Windows authentication for self-hosted instances where the agent service account is a "
                      "SQL sysadmin. Pick SQL Server authentication for hosted SQL or any instance where Windows auth "
                      "isn't available."),
       authBody_, authCanProceed()},
      {QStringLiteral("Databases & type"),
       QStringLiteral("Choose what to back up and which strategy to use. Differential and log backups require a prior "
                      "full backup of the same DB."),
       databaseBody_, allDatabases_ || !databaseList().isEmpty()},
      {QStringLiteral("Destination"), std::nullopt, destinationStep_, destinations_.isValid()},
      {QStringLiteral("Schedule"),
       logType ? std::optional<QString>(QStringLiteral("Log backups run at most hourly (the shortest schedule). Don't "
                                                       "go higher than hourly unless you accept point-in-time recovery "
                                                       "loss."))
               : std::nullopt,
       scheduleStep_, true},
      {QStringLiteral("Review"), std::nullopt, review_, true},
  };
}

}  // namespace corvane::ui
