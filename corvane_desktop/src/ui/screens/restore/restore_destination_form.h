#pragma once
// RestoreDestinationForm: the Destination step's card. "Choose Where The
// Files To Be Restored", three choices ("Original location", "Alternate
// location" with its folder field and "Browse", "Download as ZIP archive"
// with its path field and "Choose File"), the temporary-folder option and
// the "Back" and "Start Restore" buttons. Texts typed for one choice stay
// when another is chosen. "Browse" and "Choose File" go through the
// presenter; a chosen path replaces the field's text. The temporary folder
// is kept on the form only (nothing reads it yet; its box says so).
// The form checks nothing: the panel does, on startRequested(). GUI thread.
#include <QtWidgets/QFrame>

#include <QtCore/QString>

#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace corvane::ui {

class Presenter;

enum class RestoreDestinationMode { original, custom, zip };

// What the user chose on the Destination step; the page keeps it while the
// step's panel comes and goes (Back, then Continue).
struct RestoreDestinationChoices {
  RestoreDestinationMode mode = RestoreDestinationMode::original;
  QString customFolder;
  QString zipPath;
  bool useTempFolder = false;
  QString tempFolder;
};

class RestoreDestinationForm : public QFrame {
  Q_OBJECT
 public:
  explicit RestoreDestinationForm(Presenter& presenter, QWidget* parent = nullptr);

  RestoreDestinationMode mode() const { return mode_; }
  void setMode(RestoreDestinationMode mode);
  QString customFolder() const;
  QString zipPath() const;
  RestoreDestinationChoices choices() const;
  // Fills every field and the mode (original falls back to the alternate
  // location while it is unavailable).
  void setChoices(const RestoreDestinationChoices& choices);
  // The original location cannot be used, for this reason: its choice is
  // disabled and says why, and the alternate location is chosen.
  void setOriginalUnavailable(const std::optional<QString>& reason);
  bool originalAvailable() const { return !originalUnavailable_; }

 signals:
  void backRequested();
  void startRequested();

 private:
  QRadioButton* addChoice(const QString& name, const QString& title, const QString& subtitle,
                          RestoreDestinationMode mode, QLabel** subtitleOut = nullptr);
  void syncFields();
  void pickCustomFolder();
  void pickZipLocation();
  void pickTempDir();

  Presenter& presenter_;
  RestoreDestinationMode mode_ = RestoreDestinationMode::original;
  std::optional<QString> originalUnavailable_;
  QButtonGroup* group_;
  QRadioButton* original_;
  QLabel* originalSubtitle_ = nullptr;
  QWidget* customRow_;
  QLineEdit* customField_;
  QLabel* customSelected_;
  QWidget* zipRow_;
  QLineEdit* zipField_;
  QLabel* zipSelected_;
  QCheckBox* useTemp_;
  QWidget* tempRow_;
  QLineEdit* tempField_;
};

}  // namespace corvane::ui
