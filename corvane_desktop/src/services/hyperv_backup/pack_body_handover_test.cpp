/*
 * Checks that the way a body reaches the pack writer does not change the pack, and that a failed
 * slot write is aborted. The first test feeds the same entries to a real isolate and to a plain
 * PackWriter, then compares index and pack bytes. The second swaps the writer's body for a
 * scripted one that hands out a slot in a file that cannot be opened.
 */
#include "services/hyperv_backup/pack_body_handover.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "models/scratch_env_test_fixture.h"
#include "pack/pack_writer.h"

namespace corvane {
namespace {

// The i * 7 part repeats every 256 bytes, so i >> 9 shifts each further 512-byte block by one:
// with seed 1, byte 0 is 131 and byte 512 is 132. Blocks written in the wrong place therefore
// show.
Bytes bodyOf(std::size_t size, int seed) {
  Bytes body(size);
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 9));
  return body;
}

Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes wholePack(PackWriter& writer) {
  PackStream stream = writer.streamPack();
  Bytes out;
  while (auto piece = stream.nextBlock()) out.insert(out.end(), piece->begin(), piece->end());
  return out;
}

class PackBodyHandoverTest : public testing::ScratchEnvTest {};

TEST_F(PackBodyHandoverTest, SlotsAndAppendsBuildTheSamePackAndIndexAsAppendsAlone) {
  // Bodies on both sides of the threshold and right at it, in one run.
  const std::vector<std::size_t> sizes = {100, static_cast<std::size_t>(kPlaceBodiesAbove) + 1, 5000,
                                          static_cast<std::size_t>(kPlaceBodiesAbove), 300 * 1024, 0, 200 * 1024};
  PackWriterIsolateOptions options;
  options.writer.packFile = scratch() / "run.pack";
  options.writer.memoryThreshold = 64 * 1024;
  options.writer.spoolFolder = scratch();
  auto isolate = PackWriterIsolate::spawn(options);
  ASSERT_TRUE(isolate->hasPackFile());
  PackWriter reference;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const Bytes body = bodyOf(sizes[i], static_cast<int>(i));
    const Sha256Digest id = sha256(body);
    // Differs from the stored length for every body but the empty one, so a handover that passed
    // the wrong length would build a different index.
    const auto plaintext = static_cast<std::int64_t>(body.size() * 3);
    reference.appendChunk(body, id, plaintext);
    handBodyToPack(*isolate, id, body, plaintext);
  }
  // A failed append does not raise at the handover, so it has to be looked for here.
  EXPECT_EQ(isolate->getStats().appendErrors, 0);
  EXPECT_EQ(isolate->getStats().chunkCount, static_cast<std::int64_t>(sizes.size()));
  EXPECT_EQ(isolate->getIdxBytes(), reference.buildIdxBytes());
  const PackFileInfo pack = isolate->finishPackFile();
  EXPECT_EQ(fileBytes(pack.path), wholePack(reference));
  isolate->shutdown();
}

TEST_F(PackBodyHandoverTest, ABodyThatCannotBeWrittenAbortsItsSlot) {
  // A writer that gives out a slot in a file that is not there.
  std::promise<std::int64_t> aborted;
  PackWriterIsolateOptions options;
  options.writer.packFile = scratch() / "run.pack";
  // The folder "gone" is never created, so opening the slot's file fails.
  const std::string missing = (scratch() / "gone" / "run.pack").string();
  // The body captures `aborted` and `missing` by reference; both are declared before the isolate
  // and so outlive it.
  auto isolate = PackWriterIsolate::spawnWithBody(
      [&](WorkerContext& context) {
        context.send(Message{{"type", "ready"}});
        while (auto message = context.inbox().receive()) {
          const std::string cmd = textField(*message, "cmd").value_or("");
          if (cmd == "reserve") {
            // The reply repeats the request's id to pair it with the waiting reservation. Entry 4
            // is the number the abort must bring back.
            context.send(Message{{"requestId", *integerField(*message, "requestId")},
                                 {"entry", 4},
                                 {"offset", 16},
                                 {"path", missing}});
          } else if (cmd == "abort") {
            // A promise takes one value, so a second abort would throw here; -1 stands for an
            // abort without an entry.
            aborted.set_value(integerField(*message, "entry").value_or(-1));
          } else if (cmd == "commit") {
            ADD_FAILURE() << "a slot that was not written was committed";
          }
        }
      },
      options);
  // Just past the threshold: written into a slot by the calling thread.
  const Bytes body = bodyOf(static_cast<std::size_t>(kPlaceBodiesAbove) + 1, 3);
  try {
    handBodyToPack(*isolate, sha256(body), body, 1);
    ADD_FAILURE() << "expected the write to fail";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "cannot write a chunk into the pack file " + missing + ": No such file or directory");
  }
  auto entry = aborted.get_future();
  // The abort is handled on the writer's side, possibly after the error was caught. The time limit
  // turns an abort that never comes into a failure, where get() alone would block forever.
  ASSERT_EQ(entry.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(entry.get(), 4);
  isolate->shutdown();
}

}  // namespace
}  // namespace corvane
