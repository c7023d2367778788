#include "services/catalog/pack_writer_isolate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "common/errors.h"
#include "models/scratch_env_test_fixture.h"
#include "pack/pack_reader.h"
#include "services/catalog/pack_writer_worker.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

Bytes bodyFor(int i) {
  // Sizes from 0 to a few KiB, so some bodies stay in memory and the rest spool.
  Bytes body(static_cast<std::size_t>((i * 397) % 5000));
  for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<std::uint8_t>(i * 31 + j);
  return body;
}

Bytes wholePack(PackWriter& writer) {
  PackStream stream = writer.streamPack();
  Bytes out;
  while (auto piece = stream.nextBlock()) out.insert(out.end(), piece->begin(), piece->end());
  return out;
}

void expectStateError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected StateError \"" << message << "\"";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), message);
  }
}

class PackWriterIsolateTest : public testing::ScratchEnvTest {
 protected:
  PackWriterIsolateOptions smallOptions() {
    PackWriterIsolateOptions options;
    options.writer.memoryThreshold = 20000;
    options.writer.spoolFolder = scratch();
    options.writer.streamBlockSize = 3000;
    options.readBlockBytes = 7000;
    options.appendWindowBytes = 16000;
    return options;
  }
};

TEST_F(PackWriterIsolateTest, RoundTripGivesExactlyWhatAPackWriterWrites) {
  auto isolate = PackWriterIsolate::spawn(smallOptions());
  PackWriter reference;
  constexpr int kChunks = 300;
  for (int i = 0; i < kChunks; ++i) {
    Bytes body = bodyFor(i);
    Sha256Digest hash = sha256(body);
    reference.appendChunk(body, hash, i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(i));
    isolate->appendFireAndForget(hash, std::move(body), i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(i));
  }

  PackWriterIsolateStats stats = isolate->getStats();
  EXPECT_EQ(stats.chunkCount, kChunks);
  EXPECT_EQ(stats.totalPackSize, reference.totalPackSize());
  EXPECT_EQ(stats.appendErrors, 0);

  const Bytes idx = isolate->getIdxBytes();
  EXPECT_EQ(idx, reference.buildIdxBytes());
  EXPECT_EQ(isolate->getIdxBytes(), idx);
  EXPECT_EQ(PackIndex::parse(idx).chunkCount(), static_cast<std::uint32_t>(kChunks));

  // The pack goes to a destination through putStream, its length known up front.
  auto source = isolate->streamPack();
  EXPECT_EQ(source->size(), static_cast<std::uint64_t>(stats.totalPackSize));
  LocalBackend backend(scratch() / "dest", "Folder");
  ASSERT_TRUE(backend.putStream("p.pack", *source));
  EXPECT_EQ(*backend.get("p.pack"), wholePack(reference));

  // A retried upload reads the same bytes again.
  ASSERT_TRUE(source->rewind());
  EXPECT_EQ(readAll(*source), wholePack(reference));

  // An append after finalisation is counted and changes neither index nor pack.
  isolate->appendFireAndForget(sha256(toBytes("late")), toBytes("late"), 4);
  stats = isolate->getStats();
  EXPECT_EQ(stats.appendErrors, 1);
  EXPECT_EQ(stats.chunkCount, kChunks);
  EXPECT_EQ(isolate->getIdxBytes(), idx);
  EXPECT_EQ(readAll(*isolate->streamPack()), wholePack(reference));
}

TEST_F(PackWriterIsolateTest, RunWithNothingNewHasAnEmptyPack) {
  auto isolate = PackWriterIsolate::spawn(smallOptions());
  PackWriterIsolateStats stats = isolate->getStats();
  EXPECT_EQ(stats.chunkCount, 0);
  EXPECT_EQ(stats.totalPackSize, 16);
  EXPECT_EQ(stats.appendErrors, 0);
}

TEST_F(PackWriterIsolateTest, ReservationsShareTheWindowUntilTheWorkerHasStoredTheBody) {
  auto options = smallOptions();
  options.appendWindowBytes = 100;
  auto isolate = PackWriterIsolate::spawn(options);

  // More than the window goes when nothing else is reserved or in flight.
  isolate->reserveWindow(500);
  auto second = std::async(std::launch::async, [&] { isolate->reserveWindow(60); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The reservation passes to the appended body; the worker's receipt frees it.
  const Bytes body = toBytes("reserved body");
  isolate->appendReserved(sha256(body), body, 13, 500);
  second.get();
  // A reservation that ends without a body gives its bytes back.
  isolate->releaseWindow(60);
  isolate->reserveWindow(100);
  isolate->releaseWindow(100);

  PackWriterIsolateStats stats = isolate->getStats();
  EXPECT_EQ(stats.chunkCount, 1);
  EXPECT_EQ(stats.totalPackSize, 16 + static_cast<std::int64_t>(body.size()));
  isolate->shutdown();
  expectStateError([&] { isolate->reserveWindow(1); }, "PackWriterIsolate is already shut down");
  expectStateError([&] { isolate->appendReserved(sha256(body), body, 13, 1); },
                   "PackWriterIsolate is already shut down");
}

TEST_F(PackWriterIsolateTest, ConcurrentLanesThroughASmallWindowLoseNothing) {
  auto options = smallOptions();
  options.appendWindowBytes = 4096;  // smaller than many bodies: they go one at a time
  auto isolate = PackWriterIsolate::spawn(options);
  constexpr int kLanes = 4;
  constexpr int kPerLane = 100;
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back([&, lane] {
      for (int i = 0; i < kPerLane; ++i) {
        Bytes body = bodyFor(lane * kPerLane + i);
        Sha256Digest hash = sha256(body);
        isolate->appendFireAndForget(hash, std::move(body), std::nullopt);
      }
    });
  }
  for (auto& lane : lanes) lane.join();
  std::int64_t expectedSize = 16;
  for (int i = 0; i < kLanes * kPerLane; ++i) expectedSize += static_cast<std::int64_t>(bodyFor(i).size());
  PackWriterIsolateStats stats = isolate->getStats();
  EXPECT_EQ(stats.chunkCount, kLanes * kPerLane);
  EXPECT_EQ(stats.totalPackSize, expectedSize);
  EXPECT_EQ(readAll(*isolate->streamPack()).size(), static_cast<std::size_t>(expectedSize));
}

TEST_F(PackWriterIsolateTest, FailedAppendIsCountedNotReported) {
  auto isolate = PackWriterIsolate::spawn(smallOptions());
  ::testing::internal::CaptureStderr();
  isolate->appendFireAndForget(Bytes(31, 1), toBytes("short hash"), std::nullopt);
  isolate->appendFireAndForget(sha256(toBytes("ok")), toBytes("ok"), std::nullopt);
  PackWriterIsolateStats stats = isolate->getStats();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stats.appendErrors, 1);
  EXPECT_EQ(stats.chunkCount, 1);
  EXPECT_NE(log.find("PackWriterIsolate: append failed: "), std::string::npos);
}

// In pack file mode the worker writes the appends waiting for it together;
// a reservation sent behind them still lies after them, a slot named at its
// commit is indexed under that id, and one bad append in a burst fails only
// itself.
TEST_F(PackWriterIsolateTest, GatheredAppendsKeepTheirPlaceBesideReservedSlots) {
  auto options = smallOptions();
  options.writer.packFile = scratch() / "run.pack";
  options.appendWindowBytes = 0;  // nothing waits: the appends pile up in the inbox
  auto isolate = PackWriterIsolate::spawn(options);
  PackWriter reference;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1500; ++i) {
    Bytes body = bodyFor(i);
    const Sha256Digest hash = sha256(body);
    reference.appendChunk(body, hash);
    if (i == 700) isolate->appendFireAndForget(Bytes(31, 1), toBytes("bad id"), std::nullopt);
    if (i % 100 != 99) {
      isolate->appendFireAndForget(hash, std::move(body), std::nullopt);
      continue;
    }
    const bool named = i % 200 == 99;
    const PackSlot slot =
        isolate->reserveSlot(named ? ByteSpan(hash) : ByteSpan(), static_cast<std::int64_t>(body.size()), std::nullopt);
    const int fd = ::open(slot.path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, body.data(), body.size(), static_cast<off_t>(slot.offset)),
              static_cast<ssize_t>(body.size()));
    ::close(fd);
    isolate->commitSlot(slot.entry, named ? ByteSpan() : ByteSpan(hash));
  }
  const PackWriterIsolateStats stats = isolate->getStats();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stats.appendErrors, 1);
  EXPECT_NE(log.find("PackWriterIsolate: append failed: "), std::string::npos);
  EXPECT_EQ(stats.chunkCount, 1500);
  EXPECT_EQ(isolate->getIdxBytes(), reference.buildIdxBytes());
  const PackFileInfo file = isolate->finishPackFile();
  std::ifstream in(file.path, std::ios::binary);
  const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, wholePack(reference));
}

// Bodies whose room comes from bodies the worker has written already hold
// only their own bytes: a pack built from shrinking and growing bodies, each
// asked for from the writer and appended while earlier ones come back, is
// byte for byte the one a PackWriter writes from fresh bodies.
TEST_F(PackWriterIsolateTest, BodiesInTheRoomOfWrittenOnesHoldOnlyTheirOwnBytes) {
  auto options = smallOptions();
  options.writer.packFile = scratch() / "run.pack";
  auto isolate = PackWriterIsolate::spawn(options);
  PackWriter reference;
  for (int i = 0; i < 600; ++i) {
    const Bytes content = bodyFor(i);
    Bytes body = isolate->bodyFor(content.size());
    ASSERT_TRUE(body.empty()) << "append " << i;
    ASSERT_GE(body.capacity(), content.size());
    body.insert(body.end(), content.begin(), content.end());
    const Sha256Digest hash = sha256(content);
    reference.appendChunk(content, hash);
    isolate->appendFireAndForget(hash, std::move(body), std::nullopt);
    if (i % 25 == 24) isolate->getStats();  // the worker has written, and given back, what came before
  }
  EXPECT_EQ(isolate->getStats().chunkCount, 600);
  const PackFileInfo file = isolate->finishPackFile();
  std::ifstream in(file.path, std::ios::binary);
  const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, wholePack(reference));
}

// A kept body serves a body it holds that is not much smaller than its room,
// emptied; the queue keeps a bounded number and room of them.
TEST(PackAppendQueueTest, KeptBodiesServeBodiesTheyHoldAndStayBounded) {
  struct Case {
    std::size_t asked;
    bool servedByKept;
  };
  // 1000 bytes of room serve from 391 bytes (391 + 97 + 512 = 1000) to 1000.
  for (const Case c : {Case{1000, true}, Case{1001, false}, Case{391, true}, Case{390, false}, Case{0, false}}) {
    SCOPED_TRACE(std::to_string(c.asked) + " bytes asked for");
    PackAppendQueue queue;
    Bytes kept(1000, 0xAA);
    ASSERT_EQ(kept.capacity(), 1000u);
    const std::uint8_t* room = kept.data();
    queue.keepSpare(std::move(kept));
    const Bytes body = queue.bodyFor(c.asked);
    EXPECT_TRUE(body.empty());
    EXPECT_GE(body.capacity(), c.asked);
    EXPECT_EQ(body.data() == room && c.asked > 0, c.servedByKept);
    EXPECT_EQ(queue.spareBodies(), c.servedByKept ? 0u : 1u);
  }
  PackAppendQueue queue;
  for (std::size_t i = 0; i < PackAppendQueue::kSpareBodies + 5; ++i) queue.keepSpare(Bytes(100));
  EXPECT_EQ(queue.spareBodies(), PackAppendQueue::kSpareBodies);
  PackAppendQueue roomy;
  roomy.keepSpare(Bytes(PackAppendQueue::kSpareBytes + 1));
  roomy.keepSpare(Bytes());
  EXPECT_EQ(roomy.spareBodies(), 0u);
}

// A spool whose reads fail, so streaming the pack fails inside the worker.
class UnreadableSpool : public SpoolFile {
 public:
  explicit UnreadableSpool(std::unique_ptr<SpoolFile> real) : real_(std::move(real)) {}
  void writeAt(std::uint64_t offset, ByteSpan data) override { real_->writeAt(offset, data); }
  void readAt(std::uint64_t, std::span<std::uint8_t>) const override {
    throw FileSystemError("read of pack spool file failed", "spool", EIO);
  }

 private:
  std::unique_ptr<SpoolFile> real_;
};

TEST_F(PackWriterIsolateTest, StreamFailureInTheWorkerCrossesAsText) {
  auto options = smallOptions();
  options.writer.memoryThreshold = 0;
  options.writer.openSpool = [](const std::filesystem::path& folder) {
    return std::make_unique<UnreadableSpool>(openTempSpoolFile(folder));
  };
  auto isolate = PackWriterIsolate::spawn(options);
  isolate->appendFireAndForget(sha256(toBytes("x")), toBytes("x"), std::nullopt);
  auto source = isolate->streamPack();
  Bytes buffer(64);
  try {
    source->read(buffer.data(), buffer.size());
    ADD_FAILURE() << "expected the stream to fail";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message().rfind("pack stream worker error: read of pack spool file failed", 0), 0u) << e.message();
  }
  // The worker goes on serving.
  EXPECT_EQ(isolate->getStats().chunkCount, 1);
}

// Stand-in workers that script the other side of the protocol.
TEST_F(PackWriterIsolateTest, AnswersForIdsNotPendingAreIgnored) {
  auto isolate = PackWriterIsolate::spawnWithBody([](WorkerContext& context) {
    context.send(Message{{"type", "ready"}});
    while (auto message = context.inbox().receive()) {
      const auto id = integerField(*message, "requestId");
      if (!id) continue;
      context.send(Message{{"requestId", *id + 100}, {"chunkCount", 1}});
      context.send(Message{{"requestId", std::to_string(*id)}, {"chunkCount", 2}});
      context.send(Message::array({1, 2}));
      context.send(Message{{"requestId", *id}, {"chunkCount", 7}, {"totalPackSize", 23}, {"appendErrors", 0}});
    }
  });
  EXPECT_EQ(isolate->getStats().chunkCount, 7);
  EXPECT_EQ(isolate->getStats().totalPackSize, 23);
}

TEST_F(PackWriterIsolateTest, WorkerFailureOfARequestCrossesAsText) {
  auto isolate = PackWriterIsolate::spawnWithBody([](WorkerContext& context) {
    context.send(Message{{"type", "ready"}});
    while (auto message = context.inbox().receive()) {
      if (auto id = integerField(*message, "requestId")) {
        context.send(Message{{"requestId", *id}, {"error", "index exploded"}});
      }
    }
  });
  expectStateError([&] { isolate->getIdxBytes(); }, "index exploded");
  try {
    isolate->streamPack();
    ADD_FAILURE() << "expected streamPack to fail";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "pack stream worker error: index exploded");
  }
}

TEST_F(PackWriterIsolateTest, ShutdownFailsPendingRequestsAndRefusesLaterOnes) {
  std::promise<void> requestArrived;
  auto isolate = PackWriterIsolate::spawnWithBody([&requestArrived](WorkerContext& context) {
    context.send(Message{{"type", "ready"}});
    bool signalled = false;
    // Never answers, and ignores "shutdown": the handle must still end it.
    while (auto message = context.inbox().receive()) {
      if (integerField(*message, "requestId") && !signalled) {
        signalled = true;
        requestArrived.set_value();
      }
    }
  });
  auto pending = std::async(std::launch::async, [&] { return isolate->getStats(); });
  requestArrived.get_future().wait();
  isolate->shutdown();
  expectStateError([&] { pending.get(); }, "PackWriterIsolate shut down mid-request");

  EXPECT_TRUE(isolate->isShutDown());
  isolate->shutdown();  // a second call does nothing
  const std::string refused = "PackWriterIsolate is already shut down";
  expectStateError([&] { isolate->appendFireAndForget(Bytes(32, 0), Bytes{}, std::nullopt); }, refused);
  expectStateError([&] { isolate->getStats(); }, refused);
  expectStateError([&] { isolate->getIdxBytes(); }, refused);
  expectStateError([&] { isolate->streamPack(); }, refused);
}

TEST_F(PackWriterIsolateTest, AWorkerThatEndsOnItsOwnFailsRequestsInsteadOfHanging) {
  auto isolate = PackWriterIsolate::spawnWithBody([](WorkerContext& context) {
    context.send(Message{{"type", "ready"}});
  });
  ::testing::internal::CaptureStderr();
  expectStateError([&] { isolate->getStats(); }, "PackWriterIsolate worker ended unexpectedly");
  isolate->shutdown();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(PackWriterIsolateTest, AWorkerThatDiesBeforeReadyFailsTheSpawn) {
  try {
    PackWriterIsolate::spawnWithBody([](WorkerContext&) { throw std::runtime_error("no spool folder"); });
    ADD_FAILURE() << "expected spawn to fail";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "PackWriterIsolate failed to start: no spool folder");
  }
}

TEST_F(PackWriterIsolateTest, RealWorkerEndsOnShutdownWithRequestsAnswered) {
  auto isolate = PackWriterIsolate::spawn(smallOptions());
  isolate->appendFireAndForget(sha256(toBytes("a")), toBytes("a"), 1);
  EXPECT_EQ(isolate->getStats().chunkCount, 1);
  auto source = isolate->streamPack();
  Bytes buffer(8);
  ASSERT_EQ(source->read(buffer.data(), buffer.size()), 8u);
  // A stream abandoned half-way does not keep the worker from ending.
  isolate->shutdown();
  EXPECT_TRUE(isolate->isShutDown());
}

}  // namespace
}  // namespace corvane
