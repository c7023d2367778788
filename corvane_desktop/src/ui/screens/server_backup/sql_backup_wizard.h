#pragma once
// SqlBackupWizard: creates one "sql" backup set: the instance (listed off
// the GUI thread from this machine's services), Windows or SQL login
// authentication with a connection test, the databases and backup type,
// destinations, schedule and review. A SQL login is stored in the
// credential vault under "sql:<connection target>" (the key the SQL runner
// and restore read) and written to disk before the set is saved: a vault
// that cannot be written fails the save. When another login is already
// stored under that key for other sets, Review says they will use the new
// one. The password is never logged and shown only while the user asks.
// On the databases step the instance's user databases are listed (off the
// GUI thread, with the chosen login) and offered as boxes to tick; ticking
// one adds its name to the typed list, which stays editable.
// Objects "sqlWizard.*". GUI thread.
#include <optional>
#include <vector>

#include "ui/screens/server_backup/server_wizard.h"
#include "ui/screens/server_backup/server_wizard_widgets.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {

class Spinner;
class WizardScanningPlaceholder;


class SqlBackupWizard : public ServerWizard {
  Q_OBJECT
 public:
  SqlBackupWizard(PageContext& context, ServerWizardSeams ports = machineServerWizardSeams(),
                  QWidget* parent = nullptr);

  bool loading() const { return loading_; }
  bool testing() const { return testing_; }
  const std::optional<SqlInstanceInfo>& selectedInstance() const { return selected_; }
  QStringList databaseList() const;
  QString suggestedName() const;

 protected:
  std::vector<WizardStepDef> steps() override;
  void update() override;

 private:
  void buildInstanceStep();
  void buildAuthStep();
  void buildDatabaseStep();
  void drawInstances();
  void runTest();
  void clearTest();
  void submit();
  void lookUpReplacedLogin();
  void listDatabases();
  void drawDetectedDatabases();
  void pickDatabase(const QString& name, bool picked);
  bool authCanProceed() const;
  bool canTest() const;

  bool loading_ = true;
  std::vector<SqlInstanceInfo> instances_;
  std::optional<SqlInstanceInfo> selected_;
  QString authMode_ = QStringLiteral("windows");
  bool passwordShown_ = false;
  bool testing_ = false;
  std::optional<bool> testOk_;
  QString testMessage_;
  bool allDatabases_ = true;
  QString databasesText_;
  QString backupType_ = QStringLiteral("full");
  std::optional<QString> replacedNote_;
  // The databases the chosen instance listed with the chosen login, offered
  // to pick beside the typed names; `detectedFor_` names the instance and
  // login they were listed with (the password only as a hash).
  std::vector<QString> detected_;
  std::optional<QString> detectError_;
  bool detecting_ = false;
  std::string detectedFor_;
  bool detectedDrawn_ = false;

  QWidget* instanceBody_;
  WizardScanningPlaceholder* scanning_;
  QWidget* noInstance_;
  QVBoxLayout* instanceTiles_;
  std::vector<ChoiceTile> tiles_;
  QWidget* authBody_;
  std::vector<ChoiceTile> modeTiles_;
  QWidget* loginFields_;
  QLineEdit* login_;
  QLineEdit* password_;
  QAction* reveal_;
  QPushButton* test_;
  Spinner* testSpinner_;
  QLabel* outcomeIcon_;
  QLabel* outcome_;
  QWidget* databaseBody_;
  QCheckBox* allSwitch_;
  QWidget* namesRow_;
  QLineEdit* names_;
  QLabel* detectedStatus_;
  QWidget* detectedList_;
  std::vector<QCheckBox*> detectedChecks_;
  std::vector<ChoiceTile> typeTiles_;
};

}  // namespace corvane::ui
