// Times the inserting and reading back of 100,000 job rows and 10,000 backup
// sets through LocalDb, in a scratch folder (PROGRAMDATA is pointed there).
// Each save is its own transaction, as the application writes them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/database/database_factory.h"
#include "services/database/local_db.h"

using namespace corvane;

namespace {

// The steady clock never jumps when the system time is set, so a span cannot come out negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and the loop then saves nothing.
  int jobs = argc > 1 ? std::atoi(argv[1]) : 100000;
  int sets = argc > 2 ? std::atoi(argv[2]) : 10000;
  // mkdtemp writes the folder's real name over the six X's in this string, which is why later uses
  // of tmpl name the folder made.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-dbbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  ::setenv("PROGRAMDATA", tmpl.c_str(), 1);
  // databaseFactory() raises StateError until a factory is installed, so this comes before the
  // first open.
  installDesktopDatabaseFactory();
  LocalDb db;
  // Called before the clock starts, which keeps the work of this first call out of the insert
  // time.
  db.db();

  auto start = std::chrono::steady_clock::now();
  IsoTime t0 = IsoTime::localNow();
  for (int i = 0; i < jobs; ++i) {
    // Ids differ by i while set ids repeat every 100: job 250 gets id 1700000000250, belongs to
    // set-50 and starts 250 seconds after t0.
    BackupJob job({.id = std::to_string(1700000000000LL + i), .backupSetId = "set-" + std::to_string(i % 100),
                   .backupSetName = "Set", .jobType = "incremental", .status = "completed",
                   .startedAt = IsoTime::local(t0.time + std::chrono::seconds(i))});
    db.saveBackupJob(job);
  }
  double insertJobs = secondsSince(start);
  start = std::chrono::steady_clock::now();
  auto readJobs = db.getBackupJobs(jobs);
  double readJobsTime = secondsSince(start);

  start = std::chrono::steady_clock::now();
  for (int i = 0; i < sets; ++i) {
    // Each set carries two destinations, the second with a secret key, so its protection is part
    // of the time measured.
    BackupSet set({.id = "set-" + std::to_string(i), .name = "Set " + std::to_string(i),
                   .includePaths = {"C:\\Users\\a\\Documents", "D:\\Projects"},
                   .destinations = {DestinationConfig(BackupDestination::localPc, "E:\\Backups"),
                                    DestinationConfig(BackupDestination::s3Compatible, std::nullopt,
                                                      Json{{"endpoint", "http://127.0.0.1:9000"}, {"bucket", "b"},
                                                           {"access_key", "AK"}, {"secret_key", "SK"}})}});
    db.saveBackupSet(set);
  }
  double insertSets = secondsSince(start);
  start = std::chrono::steady_clock::now();
  auto readSets = db.getBackupSets();
  double readSetsTime = secondsSince(start);

  // The rate is rows over seconds: 100000 jobs in 4 s print as 25000/s.
  std::printf("local_db: insert %d jobs %.2f s (%.0f/s), read back %zu in %.3f s\n", jobs, insertJobs,
              jobs / insertJobs, readJobs.size(), readJobsTime);
  std::printf("local_db: insert %d sets (with a protected secret) %.2f s (%.0f/s), read back %zu in %.3f s\n", sets,
              insertSets, sets / insertSets, readSets.size(), readSetsTime);
  // A Database destroyed after this finds its files gone and closes without a checkpoint.
  std::filesystem::remove_all(tmpl);
  return 0;
}
