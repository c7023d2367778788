#pragma once
// Window tests of the AI Assets tab and its wizard over the real state (the
// stand-in account, this device registered): USERPROFILE, APPDATA and
// LOCALAPPDATA point at folders of the scratch folder, so the real scanner
// finds exactly the fixture folders a test plants there. The tab is pushed
// as a page of the real window with the test's seams (host name, clock, an
// open run gate; the scan is the real one unless a test replaces it).
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "ui/screens/ai_assets/ai_assets_backup_wizard.h"
#include "ui/screens/ai_assets/ai_assets_screen.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {

template <class Base>
class AiAssetsBed : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    profile_ = this->scratch_ / "profile";
    for (const auto& [name, dir] : std::map<std::string, std::filesystem::path>{
             {"USERPROFILE", profile_}, {"APPDATA", profile_ / "AppData" / "Roaming"},
             {"LOCALAPPDATA", profile_ / "AppData" / "Local"}}) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      std::filesystem::create_directories(dir);
      ::setenv(name.c_str(), dir.c_str(), 1);
    }
    this->db_.saveSetting("encryption_first_prompt_dismissed", "1");
    seams_.scan = [] { return AiAssetsScanner::scanAll(); };
    seams_.hostName = [] { return std::optional<std::string>("WS-07"); };
    seams_.nowMs = [] { return std::int64_t{1'800'000'000'000}; };
    seams_.gate = openRunNowGate;
  }
  void TearDown() override {
    Base::TearDown();
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // Writes files (path relative to the profile -> content); answers the
  // folder of the first one's first component pair, as the scanner names it.
  void plant(const std::map<std::string, std::string>& files) {
    for (const auto& [relative, content] : files) {
      const std::filesystem::path p = profile_ / relative;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
    }
  }
  // The three probes the tests use: Claude Code transcripts, Ollama models
  // and an MLflow run folder under Documents.
  void plantClaude() { plant({{".claude/projects/app/session-1.jsonl", std::string(1500, 'c')}}); }
  void plantOllama() {
    plant({{".ollama/models/blobs/sha256-1", std::string(3000, 'o')}, {".ollama/models/manifests/m", "{}"}});
  }
  void plantMlflow() { plant({{"Documents/proj/mlruns/0/meta.yaml", "name: default\n"}}); }

 public:
  // Table rows reach these through a reference to the fixture.
  std::string pathOf(const std::string& relative) const { return (profile_ / relative).string(); }
  // The id the scanner gives a probe of a folder under the profile.
  std::string idOf(const char* type, const char* provider, const std::string& relative) const {
    return AiAssetsScanner::stableId(type, provider, pathOf(relative));
  }
  std::string claudeId() const { return idOf("ai_agent_transcript", "claude_code", ".claude/projects"); }
  std::string ollamaId() const { return idOf("ai_model", "ollama", ".ollama/models"); }
  std::string cursorId() const { return idOf("ai_agent_transcript", "cursor", ".cursor"); }
  std::string hfId() const { return idOf("ai_model", "huggingface", ".cache/huggingface/hub"); }

 protected:

  // The tab pushed over the main window, its first scan done.
  AiAssetsScreen* openTab(bool waitForScan = true) {
    if (!this->app_) this->startApp();
    page_ = new AiAssetsScreen(this->app().pages(), seams_);
    this->presenter_.push(page_, QStringLiteral("AI Assets"), {});
    this->pump();
    if (waitForScan) {
      EXPECT_TRUE(this->pumpUntil([&] { return !page_->scanning(); }));
    }
    return page_;
  }
  template <class W = QWidget>
  W* named(const QString& name) const {
    return this->template find<W>(name);
  }
  template <class W = QWidget>
  W* named(const std::string& prefix, const std::string& id, const char* suffix = "") const {
    return this->template find<W>(QString::fromStdString(prefix + id + suffix));
  }
  bool visible(const QString& name) const {
    QWidget* w = named(name);
    return w && w->isVisible();
  }
  QString text(const QString& name) const {
    auto* label = named<QLabel>(name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
  }
  QString lastMessage() const {
    return this->presenter_.messages.empty() ? QString() : this->presenter_.messages.back().text;
  }
  // Configure (or Edit) and answers the wizard.
  AiAssetsBackupWizard* openWizard(const char* button = "aiAssets.configure") {
    this->click(QString::fromLatin1(button));
    return page_->wizard();
  }
  void next() { this->click(QStringLiteral("aiWizard.next")); }
  std::optional<BackupSet> stored(const std::string& id) { return this->db_.getBackupSet(id); }
  // This device's AI sets as the state lists them.
  std::vector<BackupSet> aiSets() {
    std::vector<BackupSet> out;
    for (const BackupSet& s : this->appState().backupSets())
      if (isAiBackupSet(s)) out.push_back(s);
    return out;
  }
  void shot(QWidget* w, const QString& name) { shoot(w, QStringLiteral("ai_assets/") + name); }

  std::filesystem::path profile_;
  AiAssetsSeams seams_;
  AiAssetsScreen* page_ = nullptr;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using AiAssetsTest = AiAssetsBed<UiTest>;

}  // namespace corvane::ui::testing
