// The device detail page's rules as tables: bytes, start times, last seen,
// job card texts and tones, the header line, identity rows, set lines, the
// jobs section's view and the alias check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ui/screens/device_detail/device_detail_rules.h"

namespace corvane::ui {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Runs the rest of a test in another zone, then back to the one before.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    // The value is copied before setenv() runs, since the text getenv() points to may change with
    // it. An unset variable gives a null pointer, from which a std::string must not be built.
    old_ = old ? old : "";
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Runs also when a failed ASSERT returns early from the test. The tzset() call makes the C
  // library take up the changed variable.
  ~ZoneGuard() {
    ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

// Dereferences the parse result without a check, so pass only literals that are known to parse.
SystemTime at(const char* iso) { return IsoTime::parse(iso)->time; }

// The rows sit on both sides of each unit limit and then go through the JSON types. 500 / 1024 is
// 0.488 and rounds to 0.5; 512.9 is cut to 512 and also gives 0.5; 0.9 is cut to 0 and shows a
// dash. The largest unsigned value is clamped to 2^63 - 1, which as a double becomes 2^63, and
// 2^63 / 2^30 = 8589934592.
TEST(DeviceDetailRulesTest, ByteRule) {
  struct Case {
    Json value;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {0, "—"},
      {-5, "—"},
      {1, "0.0 KB"},
      {500, "0.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {5905580032LL, "5.50 GB"},
      {"12abc", "—"},
      {"2048", "2.0 KB"},
      {" 2048 ", "2.0 KB"},
      {"1e6", "—"},
      {"99999999999999999999999", "—"},
      {512.9, "0.5 KB"},
      {1048576.99, "1.0 MB"},
      {0.9, "—"},
      {true, "—"},
      {Json::array({1}), "—"},
      {std::numeric_limits<std::uint64_t>::max(), "8589934592.00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatJobBytes(c.value), QString::fromUtf8(c.shown)) << c.value.dump();
}

// A size that is there but zero must stay apart from one that is missing: the first gives a dash,
// the second no value at all.
TEST(DeviceDetailRulesTest, JobSizeOnlyWhenTotalSizeIsPresent) {
  EXPECT_FALSE(jobCardTexts(Json{{"status", "completed"}}).size.has_value());
  EXPECT_FALSE(jobCardTexts(Json{{"total_size", nullptr}}).size.has_value());
  EXPECT_EQ(jobCardTexts(Json{{"total_size", 0}}).size, QString("—"));
  EXPECT_EQ(jobCardTexts(Json{{"total_size", 1048576}}).size, QString("1.0 MB"));
}

TEST(DeviceDetailRulesTest, StartTimeRuleInLocalTime) {
  // Fixes the zone, since the expected texts are local times and would otherwise depend on the
  // machine running the test. It must stay alive until the last check.
  const ZoneGuard toronto("America/Toronto");
  struct Case {
    std::optional<Json> value;
    const char* shown;
  };
  // The first two rows differ: one passes no value, the other a JSON null. 23:59:59 at +02:00 is
  // 21:59:59 UTC and thus 16:59 in Toronto. The July row crosses midnight backwards, so the day
  // and the month change too.
  const std::vector<Case> cases = {
      {std::nullopt, "—"},
      {Json(nullptr), "—"},
      {Json("not a date"), "not a date"},
      {Json(""), ""},
      {Json(12), "12"},
      {Json("2026-03-05T14:07:00Z"), "Mar 5 09:07"},          // EST, UTC-5
      {Json("2026-03-05T14:07:00.123456+00:00"), "Mar 5 09:07"},
      {Json("2026-07-01T00:30:00Z"), "Jun 30 20:30"},         // EDT, UTC-4
      {Json("2026-12-31T23:59:59+02:00"), "Dec 31 16:59"},
      {Json("2026-01-09T08:05:00"), "Jan 9 08:05"},           // no zone: local already
  };
  for (const Case& c : cases) {
    // A null pointer is how the function is told that the key is absent.
    const Json* value = c.value ? &*c.value : nullptr;
    EXPECT_EQ(formatJobTimestamp(value), QString::fromUtf8(c.shown)) << (c.value ? c.value->dump() : "absent");
  }
  EXPECT_EQ(jobCardTexts(Json::object()).started, QString("—"));
  EXPECT_EQ(localDateTimeText(at("2026-03-05T14:07:09Z")), QString("2026-03-05 09:07:09"));
}

// Pairs of rows surround the limits: 59 and 60 seconds, 23:59 and 24 hours, 29 and 30 days. The
// row five minutes ahead of `now` stands for a device whose clock runs fast.
TEST(DeviceDetailRulesTest, LastSeenRule) {
  const SystemTime now = at("2026-06-01T12:00:00Z");
  struct Case {
    std::optional<SystemTime> seen;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "never"},
      {now + minutes(5), "just now"},
      {now, "just now"},
      {now - seconds(59), "just now"},
      {now - seconds(60), "1m ago"},
      {now - minutes(59) - seconds(59), "59m ago"},
      {now - hours(1), "1h ago"},
      {now - hours(23) - minutes(59), "23h ago"},
      {now - hours(24), "1d ago"},
      {now - hours(24 * 29), "29d ago"},
      {now - hours(24 * 30), "1mo ago"},
      {now - hours(24 * 59), "1mo ago"},
      {now - hours(24 * 400), "13mo ago"},
  };
  for (const Case& c : cases) {
    const std::optional<IsoTime> seen = c.seen ? std::optional<IsoTime>(IsoTime::inUtc(*c.seen)) : std::nullopt;
    EXPECT_EQ(lastSeenText(seen, now), QString::fromUtf8(c.shown)) << c.shown;
  }
  // A local-time stamp is the same instant.
  EXPECT_EQ(lastSeenText(IsoTime::local(now - minutes(3)), now), QString("3m ago"));
}

// "Completed" with a capital letter is treated as an unknown word but still gets a pill. An empty
// status and an absent one both end without a pill.
TEST(DeviceDetailRulesTest, StatusIconsAndPillTones) {
  struct Case {
    std::optional<const char*> status;
    const char* icon;
    DeviceTone iconTone;
    DeviceTone pillTone;
    bool pill;
  };
  const std::vector<Case> cases = {
      {"complete", "check_circle", DeviceTone::success, DeviceTone::success, true},
      {"completed", "check_circle", DeviceTone::success, DeviceTone::success, true},
      {"failed", "error", DeviceTone::failure, DeviceTone::failure, true},
      {"running", "sync", DeviceTone::running, DeviceTone::running, true},
      {"cancelled", "help_outline", DeviceTone::neutral, DeviceTone::warning, true},
      {"queued", "help_outline", DeviceTone::neutral, DeviceTone::neutral, true},
      {"Completed", "help_outline", DeviceTone::neutral, DeviceTone::neutral, true},
      {"", "help_outline", DeviceTone::neutral, DeviceTone::neutral, false},
      {std::nullopt, "help_outline", DeviceTone::neutral, DeviceTone::neutral, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.value_or("(none)"));
    Json job{{"job_type", "file"}};
    // Without a status the key is left out altogether, which tests absence and not an empty text.
    if (c.status) job["status"] = *c.status;
    const JobCardTexts texts = jobCardTexts(job);
    EXPECT_EQ(texts.statusIcon, c.icon);
    EXPECT_EQ(texts.iconTone, c.iconTone);
    EXPECT_EQ(texts.statusPill.has_value(), c.pill);
    // The tone matters only where a pill is drawn, so it is not compared otherwise.
    if (c.pill) {
      EXPECT_EQ(texts.statusTone, c.pillTone);
    }
  }
  // A status that is not text counts as none.
  EXPECT_FALSE(jobCardTexts(Json{{"status", 3}}).statusPill.has_value());
}

// Follows the title down its three steps. Blanks, an empty text, null and the number 7 all fail as
// set names and lead to the job type. An empty job type is no type either, so the title is "?" and
// there is no type pill.
TEST(DeviceDetailRulesTest, TitleFallsBackFromSetNameToJobTypeToQuestionMark) {
  struct Case {
    Json job;
    const char* title;
    std::optional<const char*> typePill;
  };
  const std::vector<Case> cases = {
      {{{"backup_set_name", "Nightly"}, {"job_type", "file"}}, "Nightly", "file"},
      {{{"backup_set_name", " Nightly "}}, " Nightly ", std::nullopt},  // shown untrimmed
      {{{"backup_set_name", "   "}, {"job_type", "hyperv"}}, "hyperv", "hyperv"},
      {{{"backup_set_name", ""}, {"job_type", "sql"}}, "sql", "sql"},
      {{{"backup_set_name", "   "}}, "?", std::nullopt},
      {{{"backup_set_name", nullptr}, {"job_type", ""}}, "?", std::nullopt},
      {{{"backup_set_name", 7}, {"job_type", "bmr"}}, "bmr", "bmr"},
      {Json::object(), "?", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.dump());
    const JobCardTexts texts = jobCardTexts(c.job);
    EXPECT_EQ(texts.title, QString::fromUtf8(c.title));
    EXPECT_EQ(texts.typePill.has_value(), c.typePill.has_value());
    if (c.typePill) {
      EXPECT_EQ(*texts.typePill, QString::fromUtf8(*c.typePill));
    }
  }
}

// A complete record except for its last-seen time, which stays unset, so header lines built from
// it end in "never" until a test sets one.
RegisteredDevice device(std::optional<std::string> alias, std::string agent, std::string os = "10.0.19045") {
  RegisteredDevice d;
  d.id = "6f1c2d3e-0000-4000-8000-000000000001";
  d.name = "PC-01";
  d.alias = std::move(alias);
  d.platform = "windows";
  d.osVersion = std::move(os);
  d.agentVersion = std::move(agent);
  d.status = "active";
  d.createdAt = IsoTime::inUtc(at("2026-03-05T14:07:09Z"));
  return d;
}

// The agent column shows how a leading v is handled: "v1.27.3" and "V2.0" lose one letter of
// either case before the line adds its own, and "vv1" loses just one, so it still reads "vv1". An
// alias of two blanks counts as an alias and brings out the host name.
TEST(DeviceDetailRulesTest, HeaderLineNamesTheHostnameOnlyBesideAnAlias) {
  const SystemTime now = at("2026-06-01T12:00:00Z");
  struct Case {
    std::optional<std::string> alias;
    std::string agent;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"Office PC", "1.27.3", "PC-01 · agent v1.27.3 · last seen never"},
      {std::nullopt, "1.27.3", "windows · agent v1.27.3 · last seen never"},
      {"", "v1.27.3", "windows · agent v1.27.3 · last seen never"},
      {"  ", "V2.0", "PC-01 · agent v2.0 · last seen never"},  // tested untrimmed
      {std::nullopt, "", "windows · agent v · last seen never"},
      {std::nullopt, "vv1", "windows · agent vv1 · last seen never"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deviceHeaderLine(device(c.alias, c.agent), now), QString::fromUtf8(c.line)) << c.line;
  }
  RegisteredDevice seen = device(std::nullopt, "1.0");
  seen.lastSeenAt = IsoTime::inUtc(now - minutes(5));
  EXPECT_EQ(deviceHeaderLine(seen, now), QString("windows · agent v1.0 · last seen 5m ago"));
}

TEST(DeviceDetailRulesTest, IdentityRowsInOrderWithoutTheEmptyOptionalOnes) {
  // The "Registered" row is local time, so 14:07:09 UTC must be read in a fixed zone to give
  // 09:07:09.
  const ZoneGuard toronto("America/Toronto");
  using Rows = std::vector<std::pair<QString, QString>>;
  EXPECT_EQ(identityRows(device("Office PC", "v1.27.3")),
            (Rows{{"Hostname", "PC-01"},
                  {"Alias", "Office PC"},
                  {"Platform", "windows"},
                  {"OS Version", "10.0.19045"},
                  {"Agent Version", "v1.27.3"},
                  {"Device ID", "6f1c2d3e-0000-4000-8000-000000000001"},
                  {"Status", "active"},
                  {"Registered", "2026-03-05 09:07:09"}}));
  // An empty alias and an empty system version drop their rows, while an empty agent version keeps
  // its row and shows a lone "v".
  RegisteredDevice bare = device("", "", "");
  bare.status = "revoked";
  EXPECT_EQ(identityRows(bare), (Rows{{"Hostname", "PC-01"},
                                      {"Platform", "windows"},
                                      {"Agent Version", "v"},
                                      {"Device ID", "6f1c2d3e-0000-4000-8000-000000000001"},
                                      {"Status", "revoked"},
                                      {"Registered", "2026-03-05 09:07:09"}}));
}

// Checks the unset fields as well, because the header line and the icon are derived from them: no
// alias makes the line begin with the platform, and "unknown" leads to the generic icon.
TEST(DeviceDetailRulesTest, PlaceholderStandsInForAnUnlistedId) {
  const SystemTime now = at("2026-06-01T12:00:00Z");
  const RegisteredDevice p = placeholderDevice("abc", now);
  EXPECT_EQ(p.id, "abc");
  EXPECT_EQ(p.displayName(), "(loading)");
  EXPECT_EQ(p.platform, "unknown");
  EXPECT_EQ(p.status, "active");
  EXPECT_FALSE(p.alias.has_value());
  EXPECT_TRUE(p.osVersion.empty());
  EXPECT_TRUE(p.agentVersion.empty());
  EXPECT_FALSE(p.lastSeenAt.has_value());
  EXPECT_FALSE(p.lastBackupAt.has_value());
  EXPECT_EQ(p.createdAt, IsoTime::inUtc(now));
  EXPECT_EQ(deviceHeaderLine(p, now), QString("unknown · agent v · last seen never"));
  EXPECT_EQ(platformIconName(p.platform), "devices");
}

// The last three rows cover the fallback: a different letter case, an empty text and an unlisted
// word.
TEST(DeviceDetailRulesTest, PlatformIcons) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"windows", "desktop_windows"}, {"win_server", "dns"},     {"mac", "laptop_mac"},
      {"linux", "laptop"},            {"ios", "phone_iphone"},   {"android", "phone_android"},
      {"Windows", "devices"},         {"", "devices"},           {"unknown", "devices"}};
  for (const auto& [platform, icon] : cases) EXPECT_EQ(platformIconName(platform), icon) << platform;
}

TEST(DeviceDetailRulesTest, SetsOfTheDeviceAndTheirLines) {
  // Builds a set whose name equals its id. Only the number of paths and destinations matters to
  // the summary line, so their contents are fillers.
  auto set = [](const char* id, std::optional<std::string> owner, std::optional<std::string> lastRun, int paths,
                int dests, const char* schedule) {
    BackupSetFields f;
    f.id = id;
    f.name = id;
    f.owningDeviceId = std::move(owner);
    f.lastRunStatus = std::move(lastRun);
    for (int i = 0; i < paths; ++i) f.includePaths.push_back("/p" + std::to_string(i));
    for (int i = 0; i < dests; ++i) f.destinations.push_back(DestinationConfig(BackupDestination::localPc, "/d"));
    f.scheduleType = schedule;
    return BackupSet(f);
  };
  // Two sets belong to dev-1, one to another device and one to nobody. The last set has an empty
  // run status, which must read like a missing one.
  const std::vector<BackupSet> all = {set("a", "dev-1", "completed", 2, 1, "daily"),
                                      set("b", "dev-2", std::nullopt, 1, 1, "manual"),
                                      set("c", std::nullopt, std::nullopt, 1, 1, "manual"),
                                      set("d", "dev-1", "", 0, 3, "Weekly ")};
  // The pointers refer to elements of `all`, which outlives them here; the checks on index 0 and 1
  // also prove that list order is kept.
  const auto owned = setsOfDevice(all, "dev-1");
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0]->id(), "a");
  EXPECT_EQ(owned[1]->id(), "d");
  EXPECT_EQ(setSummaryLine(*owned[0]), QString("2 source path(s) · schedule daily · 1 destination(s)"));
  // The schedule text is used untrimmed, so the blank at its end stands next to the separator's
  // own and two appear.
  EXPECT_EQ(setSummaryLine(*owned[1]), QString("0 source path(s) · schedule Weekly  · 3 destination(s)"));
  EXPECT_EQ(setLastRunText(*owned[0]), QString("completed"));
  EXPECT_EQ(setLastRunText(*owned[1]), QString("—"));
  EXPECT_EQ(setLastRunText(all[1]), QString("—"));
  EXPECT_TRUE(setsOfDevice(all, "dev-3").empty());
  EXPECT_EQ(noSetsHint(true), QString("No backup sets on this device yet. Open the Backup tab to create one."));
  EXPECT_EQ(noSetsHint(false),
            QString("This device has not created any backup sets that have synced to your account yet."));
}

TEST(DeviceDetailRulesTest, ExactlyOneJobsView) {
  struct Case {
    bool error, loading, detail;
    std::size_t jobs;
    JobsView view;
  };
  // The first row sets everything at once to show that an error comes before the rest. Loading
  // with a detail but no jobs must give the empty view, since the first-load view is for the time
  // before a detail exists.
  const std::vector<Case> cases = {
      {true, true, true, 3, JobsView::error},     {true, false, false, 0, JobsView::error},
      {false, true, false, 0, JobsView::firstLoad}, {false, true, true, 2, JobsView::cards},
      {false, true, true, 0, JobsView::empty},    {false, false, true, 1, JobsView::cards},
      {false, false, true, 0, JobsView::empty},   {false, false, false, 0, JobsView::empty},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jobsView(c.error, c.loading, c.detail, c.jobs), c.view)
        << c.error << c.loading << c.detail << c.jobs;
  }
  // No detail, no key and a key that holds text each give an empty list. In the last check the
  // number 5 is dropped and the one object remains.
  EXPECT_TRUE(recentJobsOf(std::nullopt).empty());
  EXPECT_TRUE(recentJobsOf(Json{{"id", "x"}}).empty());
  EXPECT_TRUE(recentJobsOf(Json{{"recent_jobs", "nope"}}).empty());
  EXPECT_EQ(recentJobsOf(Json{{"recent_jobs", Json::array({Json{{"status", "failed"}}, 5})}}).size(), 1u);
}

TEST(DeviceDetailRulesTest, AliasRefusesControlAndReorderingCharacters) {
  // The accepted rows show that accents, symbols and Chinese characters are no reason to refuse.
  // Of the refused ones, the terminal escape is caught by its first character alone, as the rest
  // is printable, and the row with the mark between "abc" and "fdp.exe" shows that the whole text
  // is searched, not just its start.
  const std::vector<std::pair<QString, bool>> cases = {
      {"Office PC", true},
      {"", true},
      {QString::fromUtf8("Café ☕ 办公室"), true},
      {"a\tb", false},
      {"line\nbreak", false},
      {QStringLiteral("\x1b[31mred"), false},
      {QString(QChar(0x7f)), false},
      {QString(QChar(0x85)), false},    // next line (C1)
      {QString(QChar(0x2028)), false},  // line separator
      {QStringLiteral("abc") + QChar(0x202E) + QStringLiteral("fdp.exe"), false},
      {QString(QChar(0x2066)), false},
  };
  for (const auto& [text, allowed] : cases) {
    // An empty answer means that the alias is accepted, so the check compares emptiness and leaves
    // the wording open.
    EXPECT_EQ(aliasRefusal(text).isEmpty(), allowed) << text.toStdString();
  }
}

}  // namespace
}  // namespace corvane::ui
