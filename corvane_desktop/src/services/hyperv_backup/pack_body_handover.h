#pragma once
// handBodyToPack: how the Hyper-V runner's upload threads give one stored
// chunk body to the run's pack writer.
//
// A body longer than kPlaceBodiesAbove, when the writer builds its pack as a
// file, is written by the calling thread straight into a slot of that file,
// which spares the writer's one thread the largest copies. Every other body
// (or any body, for a writer without a pack file) goes through the writer's
// channel, and the writer gathers the bodies waiting for it into one write
// (the bound is the pack writer's, see there). Either way the
// pack and its index hold the same entry: the raw id, the body, and
// `plaintextSize` as given.
//
// Failures: a slot the writer refuses raises its StateError; a body that
// cannot be written into its slot aborts the slot (the pack never holds a
// torn body) and raises StateError "cannot write a chunk into the pack file
// <path>: <reason>". Callable from any thread; blocks for the slot's
// reservation (one round trip to the writer) and the write.

#include <cstdint>

#include "common/bytes.h"
#include "services/catalog/pack_writer_isolate.h"

namespace corvane {

void handBodyToPack(PackWriterIsolate& writer, ByteSpan rawId, Bytes body, std::int64_t plaintextSize);

}  // namespace corvane
