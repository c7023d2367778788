#include "pipeline/parallel_chunk_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "hashing/content_hasher.h"

namespace corvane {

namespace {

// The fingerprint's memory: after this many bytes the older ones have been
// shifted out of its 64 bits.
constexpr std::size_t kWindow = 64;

// A plain FIFO pool: posted tasks run in order of posting on any thread.
// Tasks still queued when the pool is destroyed are run first.
class TaskPool {
 public:
  explicit TaskPool(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run(); });
  }
  ~TaskPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The returned future's shared state holds only the outcome, never the
  // work itself: a task may capture the very record that keeps its future,
  // and the work (with what it captured) is released as soon as it has run,
  // so such a record is freed even when nobody waits on the future.
  std::future<void> post(std::function<void()> work) {
    auto outcome = std::make_shared<std::promise<void>>();
    std::future<void> done = outcome->get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back([outcome, work = std::move(work)]() mutable {
        try {
          work();
          outcome->set_value();
        } catch (...) {
          outcome->set_exception(std::current_exception());
        }
        work = nullptr;
      });
    }
    cv_.notify_one();
    return done;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();  // each task keeps its own failure in its promise
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Segment buffers handed out as shared pointers that come back here when the
// last chunk cut from them is released; up to `keep` are kept for reuse.
class SegmentBuffers : public std::enable_shared_from_this<SegmentBuffers> {
 public:
  SegmentBuffers(std::size_t size, std::size_t keep) : size_(size), keep_(keep) {}

  std::shared_ptr<Bytes> take() {
    std::unique_ptr<Bytes> buffer;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (buffer) {
      buffer->resize(size_);
    } else {
      buffer = std::make_unique<Bytes>(size_);
    }
    return std::shared_ptr<Bytes>(buffer.release(), [self = shared_from_this()](Bytes* b) { self->give(b); });
  }

 private:
  void give(Bytes* raw) {
    std::unique_ptr<Bytes> buffer(raw);
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(buffer));
  }

  const std::size_t size_;
  const std::size_t keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Bytes>> free_;
};

// An offset (one past the byte just taken in) where the rolling fingerprint
// passes at least one of the two masks.
struct Candidate {
  std::int64_t at;
  bool small;
  bool large;
};

struct Segment {
  std::int64_t offset = 0;
  std::shared_ptr<Bytes> bytes;
  // The bytes just before this segment (up to kWindow), to prime the scan.
  std::array<std::uint8_t, kWindow> prefix{};
  std::size_t prefixLength = 0;
  std::vector<Candidate> candidates;
  std::future<void> scanned;

  std::int64_t end() const { return offset + static_cast<std::int64_t>(bytes->size()); }
};

// Chunks cut from the stream, in order; the ids are filled in on the pool.
// The last batch of a stream is `end`, with the failure that ended it if any.
struct Batch {
  std::vector<Chunk> chunks;
  std::vector<std::string> ids;
  std::future<void> hashed;
  bool end = false;
  std::exception_ptr failure;
};

}  // namespace

class ParallelChunkStream::State {
 public:
  State(const FastCDCEngine& engine, ChunkSource& source, ParallelChunkOptions options)
      : engine_(engine),
        cfg_(engine.config()),
        source_(source),
        positional_(source.canReadAt()),
        segmentSize_(options.segmentSize == 0 ? FastCDCEngine::kReadBlockSize : options.segmentSize),
        readAhead_(options.readAhead == 0 ? std::size_t{std::max(1u, options.threads)} + 2 : options.readAhead),
        waitingBatches_(std::max<std::size_t>(1, options.waitingBatches)),
        buffers_(std::make_shared<SegmentBuffers>(segmentSize_,
                                                  readAhead_ + waitingBatches_ + 2 + options.heldByConsumer)),
        joinBuffers_(std::make_shared<SegmentBuffers>(static_cast<std::size_t>(std::max<std::int64_t>(1, cfg_.chunkerMaxSize)),
                                                      waitingBatches_ + 2 + options.heldByConsumer)),
        pool_(std::make_unique<TaskPool>(options.threads)) {
    driver_ = std::thread([this] { drive(); });
  }

  ~State() {
    {
      std::lock_guard lock(outMu_);
      stopping_ = true;
    }
    outCv_.notify_all();
    driver_.join();
    pool_.reset();  // runs what is queued: every task holds what it works on
  }

  std::optional<HashedChunk> next() {
    if (!fill()) return std::nullopt;
    HashedChunk out{std::move(current_->chunks[index_]), std::move(current_->ids[index_])};
    ++index_;
    return out;
  }

  std::vector<HashedChunk> nextBatch() {
    std::vector<HashedChunk> out;
    if (!fill()) return out;
    out.reserve(current_->chunks.size() - index_);
    for (; index_ < current_->chunks.size(); ++index_) {
      out.push_back(HashedChunk{std::move(current_->chunks[index_]), std::move(current_->ids[index_])});
    }
    return out;
  }

 private:
  // Makes current_ hold at least one chunk not handed out yet; false at the
  // end of the stream.
  bool fill() {
    for (;;) {
      if (current_ && index_ < current_->chunks.size()) return true;
      current_.reset();
      if (finished_) return false;
      std::shared_ptr<Batch> batch;
      {
        std::unique_lock lock(outMu_);
        outCv_.wait(lock, [&] { return !out_.empty(); });
        batch = std::move(out_.front());
        out_.pop_front();
      }
      outCv_.notify_all();
      if (batch->end) {
        finished_ = true;
        if (batch->failure) std::rethrow_exception(batch->failure);
        return false;
      }
      batch->hashed.get();
      current_ = std::move(batch);
      index_ = 0;
    }
  }

  bool stopping() {
    std::lock_guard lock(outMu_);
    return stopping_;
  }

  void drive() {
    std::exception_ptr failure;
    try {
      for (;;) {
        if (stopping()) return;
        if (!sourceEnded_ && scanning_.size() < readAhead_) {
          if (positional_) {
            postSegmentRead();
            continue;
          }
          try {
            readSegment();
          } catch (...) {
            // The segments read before the failure are still cut; the
            // failure follows their chunks.
            failure = std::current_exception();
            sourceEnded_ = true;
          }
          continue;
        }
        if (scanning_.empty()) break;
        std::shared_ptr<Segment> segment = std::move(scanning_.front());
        scanning_.pop_front();
        try {
          segment->scanned.get();
        } catch (...) {
          // A failed read at an offset (or a failed scan): what came before
          // it is cut already; nothing after it is used.
          failure = std::current_exception();
          sourceEnded_ = true;
          scanning_.clear();  // each task holds its own segment
          break;
        }
        if (positional_ && segment->bytes->size() < segmentSize_) {
          // The end of the source: the segments after this one read nothing.
          sourceEnded_ = true;
          scanning_.clear();
          if (segment->bytes->empty()) continue;
        }
        cuts_.insert(cuts_.end(), segment->candidates.begin(), segment->candidates.end());
        segment->candidates = {};
        scannedEnd_ = segment->end();
        window_.push_back(std::move(segment));
        if (!cutAvailable(!failure && sourceEnded_ && scanning_.empty())) return;
      }
      // The source may have ended on a read of nothing after the last segment.
      if (!failure && !cutAvailable(true)) return;
    } catch (...) {
      failure = std::current_exception();
    }
    auto last = std::make_shared<Batch>();
    last->end = true;
    last->failure = failure;
    {
      std::lock_guard lock(outMu_);
      out_.push_back(std::move(last));
    }
    outCv_.notify_all();
  }

  // For a source read at offsets: the segment is read on the pool, together
  // with the bytes before it that prime its scan.
  void postSegmentRead() {
    auto segment = std::make_shared<Segment>();
    segment->offset = readEnd_;
    segment->bytes = buffers_->take();
    readEnd_ += static_cast<std::int64_t>(segmentSize_);
    segment->scanned = pool_->post([this, segment] {
      readAt(*segment);
      scan(*segment);
    });
    scanning_.push_back(std::move(segment));
  }

  void readAt(Segment& segment) const {
    std::size_t got = 0;
    while (got < segmentSize_) {
      const std::size_t n = source_.readAt(segment.offset + static_cast<std::int64_t>(got),
                                           segment.bytes->data() + got, segmentSize_ - got);
      if (n == 0) break;
      got += n;
    }
    segment.bytes->resize(got);
    if (got == 0) return;
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kWindow, segment.offset));
    std::size_t have = 0;
    while (have < want) {
      const std::size_t n = source_.readAt(segment.offset - static_cast<std::int64_t>(want - have),
                                           segment.prefix.data() + have, want - have);
      if (n == 0) break;
      have += n;
    }
    segment.prefixLength = have;
  }

  void readSegment() {
    auto segment = std::make_shared<Segment>();
    segment->offset = readEnd_;
    segment->bytes = buffers_->take();
    std::size_t got = 0;
    // A short read is not the end of the source: only a read of nothing is.
    while (got < segmentSize_) {
      const std::size_t n = source_.read(segment->bytes->data() + got, segmentSize_ - got);
      if (n == 0) break;
      got += n;
    }
    if (got < segmentSize_) sourceEnded_ = true;
    if (got == 0) return;
    segment->bytes->resize(got);
    segment->prefix = tail_;
    segment->prefixLength = tailLength_;
    rememberTail(*segment->bytes);
    readEnd_ += static_cast<std::int64_t>(got);
    segment->scanned = pool_->post([this, segment] { scan(*segment); });
    scanning_.push_back(std::move(segment));
  }

  // Keeps the last kWindow bytes read, for the next segment's scan.
  void rememberTail(const Bytes& bytes) {
    if (bytes.size() >= kWindow) {
      std::memcpy(tail_.data(), bytes.data() + bytes.size() - kWindow, kWindow);
      tailLength_ = kWindow;
      return;
    }
    const std::size_t keep = std::min(tailLength_, kWindow - bytes.size());
    std::memmove(tail_.data(), tail_.data() + tailLength_ - keep, keep);
    std::memcpy(tail_.data() + keep, bytes.data(), bytes.size());
    tailLength_ = keep + bytes.size();
  }

  // Every offset in (offset, end] where the rolling fingerprint passes a mask.
  // Each fingerprint step waits for the one before it, so one pass over the
  // bytes runs at the speed of that chain; the segment is cut into four
  // stretches scanned side by side instead (each primed with the 64 bytes
  // before it), which keeps four chains in flight on one core.
  void scan(Segment& segment) const {
    constexpr std::size_t kLanes = 4;
    const std::size_t n = segment.bytes->size();
    const std::size_t stretch = n / kLanes;
    if (stretch < 4 * kWindow) {
      scanStretch(segment, 0, n, segment.candidates);
      return;
    }
    const auto& gear = engine_.gearTable();
    const std::uint64_t either = engine_.maskSmall() & engine_.maskLarge();
    const std::uint8_t* p = segment.bytes->data();
    std::array<std::uint64_t, kLanes> fp{};
    for (std::size_t i = 0; i < segment.prefixLength; ++i) fp[0] = (fp[0] << 1) + gear[segment.prefix[i]];
    for (std::size_t lane = 1; lane < kLanes; ++lane) {
      for (std::size_t i = lane * stretch - kWindow; i < lane * stretch; ++i) fp[lane] = (fp[lane] << 1) + gear[p[i]];
    }
    std::array<std::vector<Candidate>, kLanes> found;
    std::uint64_t f0 = fp[0], f1 = fp[1], f2 = fp[2], f3 = fp[3];
    const std::uint8_t* p0 = p;
    const std::uint8_t* p1 = p + stretch;
    const std::uint8_t* p2 = p + 2 * stretch;
    const std::uint8_t* p3 = p + 3 * stretch;
    for (std::size_t i = 0; i < stretch; ++i) {
      f0 = (f0 << 1) + gear[p0[i]];
      f1 = (f1 << 1) + gear[p1[i]];
      f2 = (f2 << 1) + gear[p2[i]];
      f3 = (f3 << 1) + gear[p3[i]];
      if (((f0 & either) == 0) | ((f1 & either) == 0) | ((f2 & either) == 0) | ((f3 & either) == 0)) {
        const std::uint64_t lanes[kLanes] = {f0, f1, f2, f3};
        for (std::size_t lane = 0; lane < kLanes; ++lane) record(segment, lanes[lane], lane * stretch + i, found[lane]);
      }
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      segment.candidates.insert(segment.candidates.end(), found[lane].begin(), found[lane].end());
    }
    // The last stretch also takes the bytes the division left over.
    std::uint64_t f = f3;
    for (std::size_t i = kLanes * stretch; i < n; ++i) {
      f = (f << 1) + gear[p[i]];
      record(segment, f, i, segment.candidates);
    }
  }

  // One pass over [from, to) of the segment, primed with the segment's prefix
  // (so only for from == 0).
  void scanStretch(Segment& segment, std::size_t from, std::size_t to, std::vector<Candidate>& out) const {
    const auto& gear = engine_.gearTable();
    const std::uint64_t either = engine_.maskSmall() & engine_.maskLarge();
    std::uint64_t fp = 0;
    for (std::size_t i = 0; i < segment.prefixLength; ++i) fp = (fp << 1) + gear[segment.prefix[i]];
    const std::uint8_t* p = segment.bytes->data();
    for (std::size_t i = from; i < to; ++i) {
      fp = (fp << 1) + gear[p[i]];
      if ((fp & either) == 0) record(segment, fp, i, out);
    }
  }

  // The fingerprint after taking in byte `at` of the segment.
  void record(const Segment& segment, std::uint64_t fp, std::size_t at, std::vector<Candidate>& out) const {
    const bool s = (fp & engine_.maskSmall()) == 0;
    const bool l = (fp & engine_.maskLarge()) == 0;
    if (s || l) out.push_back(Candidate{segment.offset + static_cast<std::int64_t>(at) + 1, s, l});
  }

  // Cuts every chunk whose end is known from the bytes scanned so far and
  // hands them on as one batch. `final`: the scanned bytes are the whole
  // source. False when the stream is being stopped.
  bool cutAvailable(bool final) {
    auto batch = std::make_shared<Batch>();
    while (start_ < scannedEnd_) {
      const std::int64_t remaining = scannedEnd_ - start_;
      // Without the end of the source in view, a cut needs the maximum size
      // of bytes after the chunk start.
      if (!final && remaining < cfg_.chunkerMaxSize) break;
      const std::int64_t length = final && remaining <= cfg_.chunkerMinSize ? remaining : cutLength(remaining);
      batch->chunks.push_back(chunkAt(start_, length));
      start_ += length;
      while (!cuts_.empty() && cuts_.front().at <= start_) cuts_.pop_front();
      while (!window_.empty() && window_.front()->end() <= start_) window_.pop_front();
    }
    if (batch->chunks.empty()) return true;
    batch->hashed = pool_->post([batch] {
      batch->ids.resize(batch->chunks.size());
      for (std::size_t i = 0; i < batch->chunks.size(); ++i) batch->ids[i] = hashChunk(batch->chunks[i].data);
    });
    std::unique_lock lock(outMu_);
    outCv_.wait(lock, [&] { return stopping_ || out_.size() < waitingBatches_; });
    if (stopping_) return false;
    out_.push_back(std::move(batch));
    lock.unlock();
    outCv_.notify_all();
    return true;
  }

  // The length of the chunk at start_, as FastCDCEngine::findBoundary gives it.
  std::int64_t cutLength(std::int64_t remaining) const {
    const std::int64_t limit = std::min(cfg_.chunkerMaxSize, remaining);
    const std::int64_t middle = std::min(cfg_.chunkerAvgSize, limit);
    const std::int64_t min = cfg_.chunkerMinSize;
    // The chunker's fingerprint starts at zero at the minimum size, so for its
    // first kWindow steps it differs from the rolling one: take them here.
    const std::int64_t exactEnd = std::min(limit, min + static_cast<std::int64_t>(kWindow));
    std::array<std::uint8_t, kWindow> head{};
    if (exactEnd > min) copyRange(start_ + min, start_ + exactEnd, head.data());
    const auto& gear = engine_.gearTable();
    std::uint64_t fp = 0;
    for (std::int64_t i = min; i < exactEnd; ++i) {
      fp = (fp << 1) + gear[head[static_cast<std::size_t>(i - min)]];
      const std::uint64_t mask = i < middle ? engine_.maskSmall() : engine_.maskLarge();
      if ((fp & mask) == 0) return i + 1;
    }
    for (const Candidate& c : cuts_) {
      const std::int64_t length = c.at - start_;
      if (length <= exactEnd) continue;
      if (length > limit) break;
      if (length - 1 < middle ? c.small : c.large) return length;
    }
    return limit;
  }

  void copyRange(std::int64_t from, std::int64_t to, std::uint8_t* out) const {
    for (const auto& segment : window_) {
      if (from >= to) return;
      if (segment->end() <= from) continue;
      const std::int64_t n = std::min(to, segment->end()) - from;
      std::memcpy(out, segment->bytes->data() + (from - segment->offset), static_cast<std::size_t>(n));
      out += n;
      from += n;
    }
  }

  Chunk chunkAt(std::int64_t at, std::int64_t length) {
    for (const auto& segment : window_) {
      if (segment->end() <= at) continue;
      if (at + length <= segment->end()) {
        const auto offset = static_cast<std::size_t>(at - segment->offset);
        return Chunk{length, ByteSpan(segment->bytes->data() + offset, static_cast<std::size_t>(length)),
                     segment->bytes};
      }
      break;
    }
    // Across a segment join: the chunk gets a buffer of its own, taken from a
    // pool of maximum-size buffers (about one chunk per segment crosses a
    // join, and a fresh buffer of that size would be paged in and cleared on
    // this one thread every time).
    std::shared_ptr<Bytes> joined = joinBuffers_->take();
    copyRange(at, at + length, joined->data());
    return Chunk{length, ByteSpan(joined->data(), static_cast<std::size_t>(length)), std::move(joined)};
  }

  const FastCDCEngine& engine_;
  const FastCDCConfig cfg_;
  ChunkSource& source_;
  const bool positional_;  // segments are read on the pool, at their offsets
  const std::size_t segmentSize_;
  const std::size_t readAhead_;
  const std::size_t waitingBatches_;
  std::shared_ptr<SegmentBuffers> buffers_;
  std::shared_ptr<SegmentBuffers> joinBuffers_;  // for chunks across a join
  std::unique_ptr<TaskPool> pool_;

  // The driver's own: reading, scanning in flight, and the cut-point walk.
  std::int64_t readEnd_ = 0;  // where the next segment starts
  bool sourceEnded_ = false;
  std::array<std::uint8_t, kWindow> tail_{};
  std::size_t tailLength_ = 0;
  std::deque<std::shared_ptr<Segment>> scanning_;
  std::deque<std::shared_ptr<Segment>> window_;  // scanned, from the one holding start_
  std::deque<Candidate> cuts_;                   // candidates after start_
  std::int64_t start_ = 0;
  std::int64_t scannedEnd_ = 0;

  // Batches between the driver and the consumer.
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::deque<std::shared_ptr<Batch>> out_;
  bool stopping_ = false;

  // The consumer's own.
  std::shared_ptr<Batch> current_;
  std::size_t index_ = 0;
  bool finished_ = false;

  std::thread driver_;
};

ParallelChunkStream::ParallelChunkStream(const FastCDCEngine& engine, ChunkSource& source,
                                         ParallelChunkOptions options)
    : state_(std::make_unique<State>(engine, source, options)) {}

ParallelChunkStream::~ParallelChunkStream() = default;

std::optional<HashedChunk> ParallelChunkStream::next() { return state_->next(); }

std::vector<HashedChunk> ParallelChunkStream::nextBatch() { return state_->nextBatch(); }

}  // namespace corvane
