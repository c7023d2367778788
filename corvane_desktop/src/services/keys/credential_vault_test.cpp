/*
 * Drives the credential vault through its public calls and checks what reaches the disk. Each test
 * opens vaults over one scratch folder, and a second vault on that folder plays the next process:
 * its cache starts empty, so what it returns must have been decrypted from the files. Delayed
 * writes go to a scheduler whose clock the test moves, so no test of the vault waits for real
 * time. Damaged vaults are made by rewriting the files, or by sealing chosen JSON under the same
 * key the vault derives. The last two tests cover the text form of a login and the real timer
 * thread.
 */
#include "services/keys/credential_vault.h"

#include <gtest/gtest.h>

#include <future>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "platform/atomic_file.h"
#include "services/keys/keys_test_fixture.h"

namespace corvane {
namespace {

// A scheduler whose clock the test moves; tasks run on the test's thread.
class ManualScheduler : public TimerScheduler {
 public:
  // The due time is fixed against the test clock at the moment of the call, so later advances
  // count towards it. Ids start at 1 and are not reused, so cancelling an old id cannot hit a
  // newer task.
  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> task) override {
    tasks_[next_] = {now_ + delay, std::move(task)};
    return next_++;
  }
  // True only while the task still waits; a task that has run or was cancelled is gone from the
  // map, so its id answers false.
  bool cancel(TimerId id) override { return tasks_.erase(id) > 0; }
  // Runs the tasks that have fallen due, in the order of their ids and not of their due times. The
  // clock makes its whole jump first, so a task that schedules another measures from the new time.
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->second.first <= now_) {
        // The task is moved out and its entry erased before it runs. Erasing first would destroy
        // the function, and running first would leave the task listed as waiting while it calls
        // back into the vault.
        auto task = std::move(it->second.second);
        it = tasks_.erase(it);
        task();
        ++ran_;
      } else {
        ++it;
      }
    }
  }
  int ran() const { return ran_; }
  std::size_t waiting() const { return tasks_.size(); }

 private:
  std::chrono::milliseconds now_{0};
  // Due time on the test clock, then the task.
  std::map<TimerId, std::pair<std::chrono::milliseconds, std::function<void()>>> tasks_;
  TimerId next_ = 1;
  int ran_ = 0;
};

using namespace std::chrono_literals;

// The fixed save time makes two calls with the same arguments build equal logins, so a login read
// back from disk can be compared with a newly built one.
SqlCredential login(std::string user, std::string password, std::optional<std::string> note = std::nullopt) {
  SqlCredential c;
  c.username = std::move(user);
  c.password = std::move(password);
  c.savedAt = fromEpochMillis(1'700'000'000'000);
  c.note = std::move(note);
  return c;
}

// Vaults from open() share the scratch folder and the scheduler but not their caches. The host
// name and key material are parameters so that a test can open the same files under a different
// key.
class VaultTest : public testing_support::ScratchTest {
 protected:
  std::unique_ptr<CredentialVault> open(std::string host = "host-a",
                                        std::string material = kDefaultVaultKeyMaterial) {
    CredentialVaultConfig config;
    // Captures the name by value, because the vault keeps this function after open() has returned.
    config.hostName = [host] { return host; };
    config.keyMaterial = std::move(material);
    config.scheduler = scheduler_;
    return std::make_unique<CredentialVault>(config);
  }
  std::filesystem::path dir() { return scratch_.xdg() / "Corvane" / "credentials"; }

  // Writes a vault.enc whose plaintext is `json`, under the host-a key.
  void writeVaultPlaintext(const std::string& json) {
    // The salt file must exist already, since the optional is dereferenced unchecked; callers save
    // a login through a vault first.
    Bytes salt = *readFileIfExists(dir() / "vault.salt");
    Sha256 h;
    // Salt, host name, key material: the digest depends on this order, and another order would
    // give a key that the vault under test does not derive.
    h.update(salt);
    h.update(toBytes("host-a"));
    h.update(toBytes(kDefaultVaultKeyMaterial));
    auto digest = h.finish();
    auto enc = createAesGcmEncryptor(ByteSpan(digest.data(), digest.size()));
    // The version byte stands in front of the sealed data and is not encrypted; encrypt() supplies
    // what follows it.
    Bytes blob{1};
    Bytes sealed = enc->encrypt(toBytes(json));
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    writeFileAtomic(dir() / "vault.enc", blob);
  }

  std::shared_ptr<ManualScheduler> scheduler_ = std::make_shared<ManualScheduler>();
};

// The first save is due at 250 ms. The second, at 100 ms, moves the write to 350 ms, so nothing
// has run at 349 ms and exactly one write runs at 350 ms, holding both logins.
TEST_F(VaultTest, NewMachineWritesOnce250msAfterTheLastChange) {
  auto vault = open();
  EXPECT_TRUE(vault->listAll().empty());
  // Reading an absent vault must not create the folder or a salt.
  EXPECT_FALSE(std::filesystem::exists(dir()));

  EXPECT_TRUE(vault->saveCredential(login("sa", "p1"), "sql:one"));
  scheduler_->advance(100ms);
  EXPECT_TRUE(vault->saveCredential(login("sa", "p2"), "sql:two"));
  scheduler_->advance(249ms);
  EXPECT_EQ(scheduler_->ran(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir() / "vault.enc"));
  scheduler_->advance(1ms);
  EXPECT_EQ(scheduler_->ran(), 1);
  EXPECT_EQ(std::filesystem::file_size(dir() / "vault.salt"), 32u);
  EXPECT_TRUE(std::filesystem::exists(dir() / "vault.enc"));
  // No temporary file may be left beside the vault after the replacement.
  EXPECT_FALSE(std::filesystem::exists(dir() / "vault.enc.tmp"));

  auto nextProcess = open();
  auto all = nextProcess->listAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["sql:one"], login("sa", "p1"));
  EXPECT_EQ(nextProcess->readCredential("sql:two")->password, "p2");
}

TEST_F(VaultTest, FlushPendingWritesAtOnce) {
  auto vault = open();
  EXPECT_TRUE(vault->flushPending());  // nothing waiting, nothing written
  EXPECT_FALSE(std::filesystem::exists(dir()));

  vault->saveCredential(login("u", "secret", "prod"), "sql:x");
  EXPECT_TRUE(vault->flushPending());
  // Flushing also takes the delayed task off the scheduler; otherwise it would fire later for a
  // change already written.
  EXPECT_EQ(scheduler_->waiting(), 0u);
  EXPECT_EQ(open()->readCredential("sql:x"), login("u", "secret", "prod"));

  EXPECT_TRUE(vault->deleteCredential("sql:x"));
  // The first delete took effect in the cache, so the second finds nothing even though the file
  // has not been rewritten yet.
  EXPECT_FALSE(vault->deleteCredential("sql:x"));
  EXPECT_TRUE(vault->flushPending());
  // A delete that removes nothing must not schedule a write.
  EXPECT_FALSE(vault->deleteCredential("missing"));
  EXPECT_EQ(scheduler_->waiting(), 0u);
  EXPECT_TRUE(open()->listAll().empty());
}

TEST_F(VaultTest, EmptyIdIsRefused) {
  auto vault = open();
  try {
    vault->saveCredential(login("u", "p"), "");
    // Reached only when the save did not throw.
    ADD_FAILURE();
  } catch (const InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "credentialId must not be empty");
  }
  EXPECT_EQ(scheduler_->waiting(), 0u);
}

TEST_F(VaultTest, DestroyingTheVaultWritesAWaitingChange) {
  // The temporary vault dies at the end of this statement, before the clock has moved, so only its
  // destructor can have written the login.
  open()->saveCredential(login("u", "p"), "sql:late");
  EXPECT_EQ(open()->readCredential("sql:late")->username, "u");
}

TEST_F(VaultTest, FailedWriteKeepsTheChangeAndThePreviousVault) {
  auto vault = open();
  vault->saveCredential(login("u", "one"), "sql:a");
  ASSERT_TRUE(vault->flushPending());
  Bytes before = *readFileIfExists(dir() / "vault.enc");

  // A directory where the new file would be renamed to: the write fails.
  std::filesystem::rename(dir() / "vault.enc", dir() / "kept");
  // The inner folder keeps the directory from being empty, so a rename cannot replace it.
  std::filesystem::create_directories(dir() / "vault.enc" / "blocker");
  vault->saveCredential(login("u", "two"), "sql:b");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vault->flushPending());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("CredentialVault._flush failed: "), std::string::npos);

  std::filesystem::remove_all(dir() / "vault.enc");
  std::filesystem::rename(dir() / "kept", dir() / "vault.enc");
  EXPECT_EQ(*readFileIfExists(dir() / "vault.enc"), before);
  // The failed write left "sql:b" in the cache, so this next write carries it too, and the file
  // ends with a, b and c.
  vault->saveCredential(login("u", "three"), "sql:c");
  EXPECT_TRUE(vault->flushPending());
  EXPECT_EQ(open()->listAll().size(), 3u);
}

// Each case damages the files or changes the key, then checks that loading fails with the right
// reason and that save, delete, flush and destruction leave both files byte for byte as they were.
TEST_F(VaultTest, UnreadableVaultsAreNeverOverwritten) {
  {
    auto vault = open();
    vault->saveCredential(login("u", "p"), "sql:a");
    vault->flushPending();
  }
  Bytes goodVault = *readFileIfExists(dir() / "vault.enc");
  Bytes goodSalt = *readFileIfExists(dir() / "vault.salt");

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string host;
    std::string material;
    std::string logged;
  };
  std::string m = kDefaultVaultKeyMaterial;
  // A blob needs at least 29 bytes: 1 for the version, 12 for the nonce and 16 for the GCM tag.
  // Hence 28 is the longest length that is too short.
  std::vector<Case> cases = {
      {"28 bytes", [&] { writeFileAtomic(dir() / "vault.enc", Bytes(28, 1)); }, "host-a", m,
       "vault blob too short (28 bytes)"},
      {"version 2", [&] {
         Bytes v = goodVault;
         v[0] = 2;
         writeFileAtomic(dir() / "vault.enc", v);
       }, "host-a", m, "unsupported vault version 2 (this build expects 1)"},
      {"altered byte", [&] {
         Bytes v = goodVault;
         // Byte 0 is the version and bytes 1 to 12 the nonce, so byte 20 lies in the encrypted
         // part. Flipping one bit there must fail the GCM authentication.
         v[20] ^= 1;
         writeFileAtomic(dir() / "vault.enc", v);
       }, "host-a", m, "CredentialVault.listAll failed: "},
      {"short salt", [&] { writeFileAtomic(dir() / "vault.salt", Bytes(31, 1)); }, "host-a", m,
       "is 31 bytes, expected 32. Vault is corrupt — delete the credentials/ folder to reset (loses all "
       "credentials)."},
      {"other host", [] {}, "host-b", m, "CredentialVault.listAll failed: "},
      {"other key material", [] {}, "host-a", std::string(64, 'a'), "CredentialVault.listAll failed: "},
      {"not an object", [&] { writeVaultPlaintext("[1]"); }, "host-a", m, "not a JSON object"},
      {"credentials not a map", [&] { writeVaultPlaintext(R"({"credentials":[1]})"); }, "host-a", m,
       "\"credentials\" is not a JSON object"},
      {"numeric user name", [&] { writeVaultPlaintext(R"({"credentials":{"a":{"username":5}}})"); }, "host-a", m,
       "\"username\" is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are restored before the damage, so cases do not build on each other; the
    // plaintext cases also need the good salt to derive their key.
    writeFileAtomic(dir() / "vault.enc", goodVault);
    writeFileAtomic(dir() / "vault.salt", goodSalt);
    c.damage();
    Bytes vaultBefore = *readFileIfExists(dir() / "vault.enc");
    Bytes saltBefore = *readFileIfExists(dir() / "vault.salt");
    auto vault = open(c.host, c.material);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vault->listAll().empty());
    std::string log = testing::internal::GetCapturedStderr();
    // The same failure that listAll() turns into an empty map must reach the caller here.
    EXPECT_THROW(vault->readAll(), std::exception);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Searches for the password with its quotes, as JSON would show it, because a bare p occurs in
    // ordinary words.
    EXPECT_EQ(log.find("\"p\""), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vault->readCredential("sql:a"));
    EXPECT_FALSE(vault->saveCredential(login("x", "y"), "sql:b"));
    EXPECT_FALSE(vault->deleteCredential("sql:a"));
    testing::internal::GetCapturedStderr();
    // True because the refused save and delete left nothing waiting, not because something was
    // written.
    EXPECT_TRUE(vault->flushPending());
    // Destroys the vault before the files are compared, so that a write made by the destructor
    // would be noticed.
    vault.reset();
    EXPECT_EQ(*readFileIfExists(dir() / "vault.enc"), vaultBefore);
    EXPECT_EQ(*readFileIfExists(dir() / "vault.salt"), saltBefore);
  }
}

TEST_F(VaultTest, LenientEntries) {
  open()->saveCredential(login("u", "p"), "seed");  // creates the salt
  // Entry b is not an object and is dropped alone; a and c survive with defaults for what is
  // missing or unreadable.
  writeVaultPlaintext(R"({"credentials":{"a":{"password":"p"},"b":7,"c":{"username":"u","saved_at":"junk"}}})");
  // Taken a second early, so that a load time kept at a coarser precision still compares as later.
  auto before = std::chrono::system_clock::now() - 1s;
  auto all = open()->listAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["a"].username, "");
  EXPECT_GE(all["a"].savedAt, before);
  EXPECT_GE(all["c"].savedAt, before);
  EXPECT_FALSE(all["a"].note);
}

TEST(SqlCredentialText, NeverShowsThePassword) {
  SqlCredential c = login("sa", "hunter2", "nightly");
  std::string text = c.toString();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("SqlCredential(username: sa, savedAt: ", 0), 0u);
  EXPECT_NE(text.find(", note: nightly, password: ***)"), std::string::npos);
  EXPECT_NE(login("sa", "x").toString().find("note: null"), std::string::npos);
  Json j = c.toVaultJson();
  EXPECT_EQ(SqlCredential::fromVaultJson(j), c);
  EXPECT_FALSE(login("sa", "x").toVaultJson().contains("note"));
}

TEST(ThreadTimerSchedulerTest, RunsAndCancels) {
  ThreadTimerScheduler scheduler;
  std::promise<void> ran;
  scheduler.schedule(0ms, [&] { ran.set_value(); });
  // Blocks until the scheduler's own thread has run the task; if it never ran, the test would hang
  // here rather than fail.
  ran.get_future().wait();
  bool lateRan = false;
  auto id = scheduler.schedule(std::chrono::hours(1), [&] { lateRan = true; });
  EXPECT_TRUE(scheduler.cancel(id));
  EXPECT_FALSE(scheduler.cancel(id));
  EXPECT_FALSE(lateRan);
}

}  // namespace
}  // namespace corvane
