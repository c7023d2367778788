#pragma once
// The worker side of processStreamIsolated (streaming_pipeline_worker.h
// describes the protocol): the body a Worker runs for one large file.
//
// The body's own thread handles the command channel; "start" runs the
// pipeline on a second thread, so replies and "cancel" are taken while the
// pipeline waits. When the command channel closes (the starter killed the
// worker) the body stops the pipeline, waits for its thread and returns.
// Upload requests go to `uploads`, the channel the starter's upload threads
// take them from; everything else goes to the context's outbox.

#include <memory>

#include "runtime/worker.h"

namespace corvane {

void runStreamingPipelineWorker(WorkerContext& context, std::shared_ptr<MessagePort> uploads);

}  // namespace corvane
