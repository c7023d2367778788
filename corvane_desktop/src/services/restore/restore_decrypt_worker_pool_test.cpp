/*
 * Checks the worker pool and the single worker with real threads and real encryption: the order of
 * turns, errors that stay with their request, cancellation, shutdown and a start that times out.
 * Blobs are sealed under kKey by an encryptor separate from the pool's. Two tests swap in a body
 * that does not answer or does not report ready.
 */
#include "services/restore/restore_decrypt_worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>

#include "encryption/aes_gcm_encryptor.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

const Bytes kKey(32, 0x5a);

Bytes sealed(const std::string& text) { return createAesGcmEncryptor(kKey)->encrypt(toBytes(text)); }

// Gives the text of the exception fn() throws, so that a test can compare it in one line; what is
// not a std::exception passes through.
template <typename Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A worker that reports ready and then never answers a decrypt.
void silentBody(WorkerContext& context, Bytes) {
  context.send(Message{{"type", "ready"}});
  while (auto message = context.inbox().receive()) {
    // Decrypt requests are taken and dropped, so their promises stay pending until the handle's
    // shutdown() fails them.
    if (messageKind(*message) == "shutdown") return;
  }
}

TEST(RestoreDecryptWorkerPoolTest, WithoutAKeyNoPoolIsStarted) {
  EXPECT_EQ(RestoreDecryptWorkerPool::trySpawn(std::nullopt), nullptr);
}

TEST(RestoreDecryptWorkerPoolTest, DecryptsInFourWorkersRoundRobin) {
  auto pool = RestoreDecryptWorkerPool::trySpawn(kKey);
  ASSERT_NE(pool, nullptr);
  std::vector<std::future<Bytes>> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(pool->decrypt(sealed("blob " + std::to_string(i))));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(toString(replies[i].get()), "blob " + std::to_string(i));
  // Requests 0..4 went to workers 0, 1, 2, 3, 0.
  EXPECT_EQ(pool->worker(0).nextId(), 2);
  for (std::size_t w = 1; w < 4; ++w) EXPECT_EQ(pool->worker(w).nextId(), 1);
  EXPECT_EQ(pool->nextWorker(), 5u);
}

TEST(RestoreDecryptWorkerPoolTest, AWorkerGoesOnDecryptingAfterABlobLargeEnoughToRenewItsEncryptor) {
  auto pool = RestoreDecryptWorkerPool::spawn(kKey);
  // 17 MiB of plaintext puts the sealed blob above the 16 MiB limit after which the worker
  // replaces its encryptor.
  Bytes large(17 * 1024 * 1024, 0x33);
  Bytes plain = pool->decrypt(createAesGcmEncryptor(kKey)->encrypt(large)).get();
  EXPECT_TRUE(plain == large);
  // The same worker (round robin comes back to it) with its fresh encryptor.
  std::vector<std::future<Bytes>> replies;
  // The large blob went to worker 0, so these go to workers 1, 2, 3 and 0. The last one is what
  // exercises the new encryptor, and it brings worker 0 to two requests.
  for (int i = 0; i < 4; ++i) replies.push_back(pool->decrypt(sealed("after " + std::to_string(i))));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(toString(replies[i].get()), "after " + std::to_string(i));
  EXPECT_EQ(pool->worker(0).nextId(), 2);
}

TEST(RestoreDecryptWorkerPoolTest, AFailedDecryptionFailsThatRequestAlone) {
  auto pool = RestoreDecryptWorkerPool::spawn(kKey);
  Bytes damaged = sealed("payload");
  // A single changed bit is enough for GCM authentication to fail.
  damaged[14] ^= 1;
  auto bad = pool->decrypt(damaged);
  // Goes to worker 1, while the damaged blob went to worker 0.
  auto good = pool->decrypt(sealed("fine"));
  EXPECT_NE(errorOf([&] { bad.get(); }), "");
  EXPECT_EQ(toString(good.get()), "fine");
}

TEST(RestoreDecryptWorkerPoolTest, AWorkerWithoutEncryptorAnswersEveryRequestWithAnError) {
  auto pool = RestoreDecryptWorkerPool::spawn(Bytes(31, 1));  // no encryptor takes a 31-byte key
  // The pool starts all the same, because a worker reports ready without an encryptor; the failure
  // shows only in the future.
  auto reply = pool->decrypt(sealed("x"));
  EXPECT_EQ(errorOf([&] { reply.get(); }), "encryptor failed to initialise in worker");
}

TEST(RestoreDecryptWorkerPoolTest, CancelAndShutdownRefuseNewRequests) {
  auto pool = RestoreDecryptWorkerPool::spawn(kKey);
  pool->cancelAll();
  EXPECT_EQ(errorOf([&] { pool->decrypt(sealed("x")); }), "RestoreDecryptWorkerCancelled");
  pool->shutdownAll();
  // The second call returns at the shutDown_ exchange without touching the workers.
  pool->shutdownAll();
  // The pool tests its own flag before it picks a worker, so this text replaces the cancellation
  // seen above.
  EXPECT_EQ(errorOf([&] { pool->decrypt(sealed("x")); }), "RestoreDecryptWorkerPool is already shut down");
}

TEST(RestoreDecryptWorkerPoolTest, RequestsOpenAtShutdownFailWithCancellation) {
  auto pool = RestoreDecryptWorkerPool::spawn(kKey, silentBody);
  auto open = pool->decrypt(sealed("x"));
  auto started = std::chrono::steady_clock::now();
  pool->shutdownAll();
  // No waiting is needed: shutdownAll() joins its threads, and each of them has failed its
  // worker's open requests by then.
  ASSERT_EQ(open.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(errorOf([&] { open.get(); }), "RestoreDecryptWorkerCancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(RestoreDecryptWorkerPoolTest, CancelRefusesLaterRequestsAndEarlierOnesStillComplete) {
  auto worker = RestoreDecryptWorker::spawn(kKey);
  // The cancel message goes behind nothing; a request sent through the
  // handle after it is refused at once, one queued before it is answered.
  auto before = worker->decrypt(sealed("first"));
  // "first" is already queued ahead of the cancel message, so the worker still decrypts it. The
  // later request is refused by the handle's own flag and never reaches the worker.
  worker->cancel();
  EXPECT_EQ(toString(before.get()), "first");
  EXPECT_EQ(errorOf([&] { worker->decrypt(sealed("x")); }), "RestoreDecryptWorkerCancelled");
  worker->shutdown();
}

TEST(RestoreDecryptWorkerPoolTest, KeyMatchesComparesTheBytes) {
  auto pool = RestoreDecryptWorkerPool::spawn(kKey);
  EXPECT_TRUE(pool->keyMatches(Bytes(kKey)));
  EXPECT_FALSE(pool->keyMatches(Bytes(31, 0x5a)));
  Bytes other = kKey;
  // Only the last byte differs, so a comparison that stopped early would wrongly match.
  other[31] ^= 1;
  EXPECT_FALSE(pool->keyMatches(other));
  EXPECT_FALSE(pool->keyMatches(std::nullopt));
}

TEST(RestoreDecryptWorkerPoolTest, AWorkerThatNeverGetsReadyFailsTheSpawn) {
  auto neverReady = [](WorkerContext& context, Bytes) {
    // Keeps taking messages without sending "ready", until receive() gives nothing more.
    while (context.inbox().receive()) {
    }
  };
  // The short timeout replaces the default of ten seconds, which the test would otherwise have to
  // sit out.
  EXPECT_EQ(errorOf([&] { RestoreDecryptWorker::spawn(kKey, neverReady, 50ms); }),
            "RestoreDecryptWorker did not report ready");
}

}  // namespace
}  // namespace corvane
