#pragma once
// AboutScreen: the About page. Which build runs and where it lives, where
// updates are staged and logged (with buttons that open those folders and
// show the last apply log), the built-in cloud's connectivity row, the
// maker's links, and a manual update check through the state's
// UpdateService. It keeps no state of its own: the paths are read from the
// environment when the page is built. File reads and checks run off the GUI
// thread, and their answers reach the page only while it lives. GUI thread.
#include <QtCore/QString>

#include "ui/screens/about/about_texts.h"
#include "ui/widgets/page.h"

class QVBoxLayout;

namespace corvane::ui {

class AboutSection;
class ConnectivityStatusRow;

class AboutScreen : public Page {
  Q_OBJECT
 public:
  explicit AboutScreen(PageContext& context, QWidget* parent = nullptr);
  // Tests build the page over an environment of their own.
  AboutScreen(PageContext& context, EnvReader env, QWidget* parent = nullptr);
  void sync() override;

  QString stageDir() const { return stageDir_; }
  QString applyLogPath() const { return applyLogPath_; }
  ConnectivityStatusRow* connectivityRow() const { return connectivity_; }

 private:
  void build();
  // The sections, top to bottom; each a child of `content`.
  AboutSection* buildSection(QWidget* content);
  AboutSection* pathsSection(QWidget* content);
  AboutSection* cloudSection(QWidget* content);
  AboutSection* resourcesSection(QWidget* content);
  AboutSection* legalSection(QWidget* content);
  AboutSection* updatesSection(QWidget* content);
  void openFolder(const QString& folder);
  void openLink(const QString& target);
  void showApplyLog();
  void checkForUpdates();

  EnvReader env_;
  QString stageDir_;
  QString applyLogPath_;
  QString executable_;
  ConnectivityStatusRow* connectivity_ = nullptr;
  bool checking_ = false;
};

}  // namespace corvane::ui
