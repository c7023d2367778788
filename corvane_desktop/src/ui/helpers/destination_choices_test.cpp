// Choosing destinations: toggle and path rules, detection over planted
// folders, the summary line and the save's refusals.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <map>

#include "ui/helpers/destination_choices.h"

namespace corvane::ui {
namespace {

// Windows paths over a scratch folder: "G:\x" is <scratch>/G/x, the profile
// "C:\Users\ann" is <scratch>/C/Users/ann; folders are planted for real.
class PlantedEnvironment final : public SyncFolderEnvironment {
 public:
  // EXPECT_TRUE is used because ASSERT_TRUE returns from its function with a value of void type,
  // which a constructor cannot do. If the scratch folder cannot be made, the test is marked failed
  // but goes on.
  PlantedEnvironment() { EXPECT_TRUE(root_.isValid()); }
  // An unset name gives none, while a name set to "" gives an empty string. Detection has to skip
  // both, so the fake must keep them apart.
  std::optional<QString> variable(const char* name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  // Asks the real file system about the mapped path, so only folders created through plant, and
  // their parents, are found.
  bool isDirectory(const QString& path) const override { return QFileInfo(local(path)).isDir(); }

  // Setting a name again replaces its value, which lets one test move through several
  // configurations.
  void set(const char* name, const QString& value) { vars_[name] = value; }
  // mkpath creates missing parents too and succeeds when the folder already exists. A failed
  // ASSERT_TRUE leaves only this function; the calling test continues, though marked as failed.
  void plant(const QString& windowsPath) { ASSERT_TRUE(QDir().mkpath(local(windowsPath))); }

 private:
  // Maps a Windows path into the scratch folder by dropping the colon and turning the backslashes:
  // "G:\My Drive" becomes "G\My Drive", then "G/My Drive" below the root. The drive letter stays
  // as a folder name, so G: and H: remain separate trees. The parameter is a copy because it is
  // edited here.
  QString local(QString p) const {
    if (p.size() >= 2 && p[1] == QLatin1Char(':')) p = QString(p[0]) + p.mid(2);
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return root_.path() + QLatin1Char('/') + p;
  }
  // QTemporaryDir deletes the folder and its contents on destruction, so each test's environment
  // starts with nothing planted.
  QTemporaryDir root_;
  // Keyed by std::string, so names are compared by their characters, not by the address of the
  // literal passed in.
  std::map<std::string, QString> vars_;
};

using Kind = BackupDestination;
using List = std::vector<DestinationConfig>;

// One string shows kinds, order and paths together, so a single comparison checks the whole list
// and a failure prints readably.
std::string summary(const List& l) { return destinationsSummaryLine(l).toStdString(); }

// Folders are planted from the last candidate to the first and never removed. Each step must
// therefore prefer the new folder over all those already there, which proves the whole order and
// not just that each candidate is known.
TEST(DestinationDetectionTest, GoogleDriveTakesTheFirstExistingCandidate) {
  PlantedEnvironment env;
  env.set("USERPROFILE", "C:\\Users\\ann");
  EXPECT_FALSE(detectGoogleDriveFolder(env));
  env.plant("H:\\My Drive");
  EXPECT_EQ(detectGoogleDriveFolder(env), QString("H:\\My Drive"));
  env.plant("G:\\My Drive");
  EXPECT_EQ(detectGoogleDriveFolder(env), QString("G:\\My Drive"));
  env.plant("C:\\Users\\ann\\GoogleDrive");
  EXPECT_EQ(detectGoogleDriveFolder(env), QString("C:\\Users\\ann\\GoogleDrive"));
  env.plant("C:\\Users\\ann\\Google Drive");
  EXPECT_EQ(detectGoogleDriveFolder(env), QString("C:\\Users\\ann\\Google Drive"));
  env.plant("C:\\Users\\ann\\My Drive");
  EXPECT_EQ(detectGoogleDriveFolder(env), QString("C:\\Users\\ann\\My Drive"));
}

// USERPROFILE and the OneDrive variables are all unset here, so detection can succeed only by
// building its last candidate from the default profile.
TEST(DestinationDetectionTest, ProfileDefaultsWhenUnset) {
  PlantedEnvironment env;
  EXPECT_EQ(userProfile(env), "C:\\Users\\Default");
  env.plant("C:\\Users\\Default\\OneDrive");
  EXPECT_EQ(detectOneDriveFolder(env), QString("C:\\Users\\Default\\OneDrive"));
}

// The profile's own OneDrive folder exists from the start, so every variable that wins also proves
// it is asked before that fallback.
TEST(DestinationDetectionTest, OneDriveVariablesInOrderSkippingEmptyAndMissing) {
  PlantedEnvironment env;
  env.set("USERPROFILE", "C:\\Users\\ann");
  env.plant("C:\\Users\\ann\\OneDrive");
  env.plant("D:\\Personal");
  env.plant("D:\\Work");
  env.set("OneDriveCommercial", "");
  env.set("OneDrive", "D:\\Missing");
  env.set("OneDriveConsumer", "D:\\Personal");
  // OneDriveCommercial is empty and OneDrive names a folder that was not planted, so both are
  // passed over and the third variable answers.
  EXPECT_EQ(detectOneDriveFolder(env), QString("D:\\Personal"));
  env.set("OneDrive", "D:\\Work");
  EXPECT_EQ(detectOneDriveFolder(env), QString("D:\\Work"));
  // Points the first variable at the profile folder while the other two name existing folders, so
  // the result can only come from its higher rank.
  env.set("OneDriveCommercial", "C:\\Users\\ann\\OneDrive");
  EXPECT_EQ(detectOneDriveFolder(env), QString("C:\\Users\\ann\\OneDrive"));
}

TEST(DestinationToggleTest, TickingAndUntickingFollowTheRules) {
  PlantedEnvironment env;
  env.set("USERPROFILE", "C:\\Users\\ann");
  // One cloud entry without a path: the starting list, and also what unticking the last kind must
  // lead back to.
  const List fresh{DestinationConfig(Kind::cloud)};

  // The only entry cannot be unticked; a lone non-cloud entry becomes cloud.
  EXPECT_EQ(toggleDestination(fresh, Kind::cloud, false, "", env).destinations, fresh);
  EXPECT_EQ(toggleDestination({DestinationConfig(Kind::localPc, "D:\\b")}, Kind::localPc, false, "", env).destinations,
            fresh);
  // Ticking a held kind changes nothing.
  EXPECT_EQ(toggleDestination(fresh, Kind::cloud, true, "", env).destinations, fresh);

  // Local PC has no detection, so an empty field stays empty and the entry is appended without a
  // path, shown as "(root)".
  auto local = toggleDestination(fresh, Kind::localPc, true, "", env);
  EXPECT_EQ(summary(local.destinations), "Corvane Cloud  +  Local PC (root)");
  EXPECT_EQ(local.pathField, "");

  // A typed path survives unticking: re-ticking brings it back.
  auto typed = updateDestinationPath(local.destinations, Kind::localPc, "D:\\Backups");
  // The entry and its path leave the list here. The text lives on only in the returned pathField,
  // which the caller must pass back when ticking again, as the next call does.
  auto off = toggleDestination(typed, Kind::localPc, false, "D:\\Backups", env);
  EXPECT_EQ(summary(off.destinations), "Corvane Cloud");
  auto on = toggleDestination(off.destinations, Kind::localPc, true, off.pathField, env);
  EXPECT_EQ(summary(on.destinations), "Corvane Cloud  +  Local PC — D:\\Backups");

  // Unticking the cloud while another entry is held: the other becomes primary.
  auto swapped = toggleDestination(on.destinations, Kind::cloud, false, "", env);
  EXPECT_EQ(summary(swapped.destinations), "Local PC — D:\\Backups");
}

TEST(DestinationToggleTest, DetectionFillsOnlyAnEmptyField) {
  PlantedEnvironment env;
  env.set("USERPROFILE", "C:\\Users\\ann");
  env.plant("C:\\Users\\ann\\My Drive");
  const List fresh{DestinationConfig(Kind::cloud)};
  // With an empty field, the detected folder has to reach two places: the returned field text and
  // the path of the appended entry.
  auto g = toggleDestination(fresh, Kind::googleDrive, true, "", env);
  EXPECT_EQ(g.pathField, "C:\\Users\\ann\\My Drive");
  EXPECT_EQ(summary(g.destinations), "Corvane Cloud  +  Google Drive — C:\\Users\\ann\\My Drive");
  // The system is passed explicitly so that the Windows wording is checked whatever system the
  // test runs on.
  EXPECT_EQ(syncNote(Kind::googleDrive, g.pathField, HostSystem::windows),
            "Local sync folder detected. Backups land here and are uploaded to Google Drive in the background.");

  // "My Drive" is still planted, so detection would find it; the typed text must win in both the
  // field and the entry.
  auto kept = toggleDestination(fresh, Kind::googleDrive, true, "E:\\Mine", env);
  EXPECT_EQ(kept.pathField, "E:\\Mine");
  EXPECT_EQ(summary(kept.destinations), "Corvane Cloud  +  Google Drive — E:\\Mine");

  // Only a Google folder is planted and no OneDrive variable is set, so nothing is detected. The
  // kind is still added, without a path, and the note follows the field, which is still empty.
  auto none = toggleDestination(fresh, Kind::oneDrive, true, "", env);
  EXPECT_EQ(summary(none.destinations), "Corvane Cloud  +  OneDrive (root)");
  EXPECT_EQ(syncNote(Kind::oneDrive, none.pathField, HostSystem::windows),
            "No local OneDrive sync folder detected. Install the official client and sign in, then click Browse.");
}

TEST(DestinationPathTest, TypingReplacesInPlaceAndDropsCloudSettings) {
  const Json s3 = {{"endpoint", "http://127.0.0.1:9000"}, {"bucket", "b"}, {"access_key", "a"}, {"secret_key", "s"}};
  // The edited kinds stand first and last with the cloud between them, so a replacement that moved
  // an entry to the end would show.
  const List list{DestinationConfig(Kind::s3Compatible, std::nullopt, s3), DestinationConfig(Kind::cloud),
                  DestinationConfig(Kind::localPc, "D:\\old")};
  // The S3 entry is rebuilt from its kind and the text alone: it keeps index 0 but loses the
  // settings in `s3`.
  auto typed = updateDestinationPath(list, Kind::s3Compatible, "x");
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0].destination(), Kind::s3Compatible);
  EXPECT_FALSE(typed[0].cloudConfig());
  EXPECT_EQ(typed[1], list[1]);
  EXPECT_EQ(typed[2], list[2]);
  // Empty text has to leave no path at all, not a path holding an empty string.
  auto cleared = updateDestinationPath(list, Kind::localPc, "");
  EXPECT_FALSE(cleared[2].localPath());
  EXPECT_EQ(summary({}), "(no destinations)");
}

// One list to save with its folders to back up. `refusal` is the full expected message, or none
// when the save may go ahead; `what` labels a failure.
struct RefusalCase {
  const char* what;
  List destinations;
  std::vector<std::string> includes;
  std::optional<const char*> refusal;
};

class DestinationRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DestinationRefusalTest, FirstFailingRuleOnly) {
  const auto& c = GetParam();
  const auto r = destinationRefusal(c.destinations, c.includes);
  if (!c.refusal) {
    // The streamed text is evaluated only when the expectation fails, which is when `r` holds a
    // value, so reading it here is valid.
    EXPECT_FALSE(r) << c.what << ": " << r->toStdString();
  } else {
    // Must be an ASSERT: it leaves the test when there is no refusal, before the next line reads
    // `r`.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->toStdString(), *c.refusal) << c.what;
  }
}

// Settings that let an S3-compatible entry pass without a path; the case without them is refused.
const Json kS3 = {{"endpoint", "http://127.0.0.1:9000"}, {"bucket", "b"}, {"access_key", "a"}, {"secret_key", "s"}};

// Google Drive and OneDrive pass without a path; Local PC and Network PC do not. In the
// containment cases, "c:/data/Backups/" lies in "C:\Data" because Windows paths ignore case and
// separator style, yet the message repeats both spellings as given. "C:\DataBackup" shares only
// leading letters, not a whole folder name, so it passes. In the last case the first entry lies
// inside the source, but the missing path of the second is reported, because entries are all
// validated before any containment check.
INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationRefusalTest,
    ::testing::Values(
        RefusalCase{"cloud only", {DestinationConfig(Kind::cloud)}, {"C:\\Data"}, std::nullopt},
        RefusalCase{"local without a path",
                    {DestinationConfig(Kind::cloud), DestinationConfig(Kind::localPc)},
                    {"C:\\Data"},
                    "Please specify a destination path for Local PC"},
        RefusalCase{"drives without a path pass",
                    {DestinationConfig(Kind::googleDrive), DestinationConfig(Kind::oneDrive)},
                    {"C:\\Data"},
                    std::nullopt},
        RefusalCase{"s3 without settings",
                    {DestinationConfig(Kind::s3Compatible, "x")},
                    {"C:\\Data"},
                    "S3-Compatible Storage needs settings this editor cannot enter; create the set with `corvane "
                    "sets create file … --dest s3-compat` or `--dest azure-blob`"},
        RefusalCase{"s3 with settings", {DestinationConfig(Kind::s3Compatible, std::nullopt, kS3)}, {"C:\\Data"},
                    std::nullopt},
        RefusalCase{"azure without settings",
                    {DestinationConfig(Kind::azureBlob)},
                    {},
                    "Azure Blob Storage needs settings this editor cannot enter; create the set with `corvane sets "
                    "create file … --dest s3-compat` or `--dest azure-blob`"},
        RefusalCase{"empty list", {}, {}, "Please choose at least one destination"},
        RefusalCase{"inside a source, other case and separators",
                    {DestinationConfig(Kind::localPc, "c:/data/Backups/")},
                    {"C:\\Data"},
                    "c:/data/Backups/ is inside the folder to back up C:\\Data"},
        RefusalCase{"the source itself", {DestinationConfig(Kind::localPc, "/srv/data")}, {"/srv/data/"},
                    "/srv/data is inside the folder to back up /srv/data/"},
        RefusalCase{"holding a source",
                    {DestinationConfig(Kind::networkPc, "\\\\nas\\share")},
                    {"C:\\Data", "\\\\NAS\\share\\docs"},
                    "\\\\nas\\share holds the folder to back up \\\\NAS\\share\\docs"},
        RefusalCase{"a sibling with a longer name", {DestinationConfig(Kind::localPc, "C:\\DataBackup")},
                    {"C:\\Data"}, std::nullopt},
        RefusalCase{"linux paths keep their case", {DestinationConfig(Kind::localPc, "/srv/Data/b")},
                    {"/srv/data"}, std::nullopt},
        RefusalCase{"the path rule comes first",
                    {DestinationConfig(Kind::localPc, "C:\\Data\\b"), DestinationConfig(Kind::networkPc)},
                    {"C:\\Data"},
                    "Please specify a destination path for Network PC"}));

TEST(DestinationRowTextsTest, TheKindsTexts) {
  // No system is passed, so the texts are those of the machine running the test. The expectations
  // below are therefore split by platform at compile time.
  const auto net = destinationRowTexts(Kind::networkPc);
  EXPECT_EQ(net.label, "Network PC");
#ifdef _WIN32
  EXPECT_EQ(net.pathLabel, "Network share (e.g., \\\\server\\share)");
  EXPECT_EQ(net.hint, "\\\\server\\backup");
  EXPECT_EQ(net.pickerTitle, "Choose network share or mapped drive folder");
  // Only the start of the tip is pinned, so the rest of its wording can change without breaking
  // this test.
  EXPECT_TRUE(net.tip.startsWith("Tip: use a UNC path (\\\\server\\share\\folder)"));
  EXPECT_EQ(destinationRowTexts(Kind::localPc).hint, "C:\\Backups");
#else
  // This system's paths: a folder in the user's home, a mounted share; no
  // drive letter, UNC path or backslash anywhere.
  EXPECT_EQ(destinationRowTexts(Kind::localPc).hint, QDir::homePath() + "/Backups");
  EXPECT_EQ(net.hint, "/mnt/backup");
  // Covers the two kinds whose texts name a path. Each text is searched, so Windows wording left
  // in any one of them fails.
  for (const Kind kind : {Kind::localPc, Kind::networkPc}) {
    const auto t = destinationRowTexts(kind);
    for (const QString& text : {t.pathLabel, t.hint, t.pickerTitle, t.tip}) {
      EXPECT_FALSE(text.contains(QLatin1Char('\\'))) << text.toStdString();
      EXPECT_FALSE(text.contains(QStringLiteral("C:"))) << text.toStdString();
      EXPECT_FALSE(text.contains(QStringLiteral("UNC"))) << text.toStdString();
      EXPECT_FALSE(text.contains(QStringLiteral("drive letter"))) << text.toStdString();
    }
  }
#endif
  // Outside the platform split: this title must be the same on every system.
  EXPECT_EQ(destinationRowTexts(Kind::azureBlob).pickerTitle, "Choose folder");
  EXPECT_TRUE(isCommandLineOnlyKind(Kind::s3Compatible));
  EXPECT_FALSE(isCommandLineOnlyKind(Kind::localPc));
}

}  // namespace
}  // namespace corvane::ui
