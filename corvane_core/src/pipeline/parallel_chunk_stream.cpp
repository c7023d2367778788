#include "pipeline/parallel_chunk_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hashing/content_hasher.h"

namespace corvane {

namespace {

// GCC's vectoriser packs the four independent fingerprint chains of scan()
// two to a vector register and moves them back and forth to test them, which
// runs slower than four plain registers: it is kept off that function.
#if defined(__GNUC__) && !defined(__clang__)
#define CORVANE_SCALAR_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define CORVANE_SCALAR_LOOPS
#endif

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
  std::uint64_t index = 0;  // its place in the walk's order
  std::int64_t offset = 0;
  std::shared_ptr<Bytes> bytes;
  // The bytes just before this segment (up to kWindow), to prime the scan.
  std::array<std::uint8_t, kWindow> prefix{};
  std::size_t prefixLength = 0;
  std::vector<Candidate> candidates;
  // The source ends with this segment (a short read, or a read of nothing).
  bool last = false;
  // Its read failed: what came before it is cut, nothing after it is used.
  std::exception_ptr failure;
  // Chunks cut and hashed by the thread that scanned the segment, from a
  // guessed start, while it was not the segment's turn in the walk; the walk
  // takes the id of any with the same start and length. Sorted by start.
  struct Guess {
    std::int64_t at;
    std::int64_t length;
    std::string id;
  };
  std::vector<Guess> guesses;

  std::int64_t end() const { return offset + static_cast<std::int64_t>(bytes->size()); }
};

// The chunks one walk step cut, hashed together by the thread that cut them
// once it has handed the walk on. The chunks hold their buffers until then.
struct HashGroup {
  HashGroup() : hashed(done.get_future().share()) {}
  std::vector<Chunk> chunks;
  std::vector<std::string> ids;
  std::promise<void> done;
  std::shared_future<void> hashed;
};

// A chunk cut by the walk, with its id or where its id will be.
struct CutChunk {
  std::int64_t at = 0;
  Chunk chunk;
  std::shared_ptr<HashGroup> group;  // none: `id` is known already
  std::size_t index = 0;
  std::string id;

  std::string takeId() { return group ? std::move(group->ids[index]) : std::move(id); }
};

// Chunks handed to the consumer, in order. The last batch of a stream is
// `end`, with the failure that ended it if any.
struct Batch {
  std::vector<CutChunk> chunks;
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
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    driverCv_.notify_all();
    driver_.join();
    pool_.reset();  // runs what is queued: every task holds what it works on
  }

  std::optional<HashedChunk> next() {
    if (!fill()) return std::nullopt;
    CutChunk& c = current_->chunks[index_++];
    return HashedChunk{std::move(c.chunk), c.takeId()};
  }

  std::vector<HashedChunk> nextBatch() {
    std::vector<HashedChunk> out;
    if (!fill()) return out;
    out.reserve(current_->chunks.size() - index_);
    for (; index_ < current_->chunks.size(); ++index_) {
      CutChunk& c = current_->chunks[index_];
      out.push_back(HashedChunk{std::move(c.chunk), c.takeId()});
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
        std::unique_lock lock(mu_);
        outCv_.wait(lock, [&] { return !out_.empty(); });
        batch = std::move(out_.front());
        out_.pop_front();
      }
      driverCv_.notify_all();
      if (batch->end) {
        finished_ = true;
        if (batch->failure) std::rethrow_exception(batch->failure);
        return false;
      }
      const HashGroup* waited = nullptr;
      for (const CutChunk& c : batch->chunks) {
        if (!c.group || c.group.get() == waited) continue;
        waited = c.group.get();
        c.group->hashed.get();
      }
      current_ = std::move(batch);
      index_ = 0;
    }
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Reads (or, for a source read at offsets, posts the reads of) segments in
  // order while few enough are in flight and waiting; the pool does the rest.
  void drive() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        driverCv_.wait(lock, [&] {
          return stopping_ || ended_ || (posted_ - nextStep_ < readAhead_ && out_.size() < waitingBatches_);
        });
        if (stopping_ || ended_) return;
      }
      auto segment = std::make_shared<Segment>();
      segment->offset = readEnd_;
      segment->bytes = buffers_->take();
      if (positional_) {
        readEnd_ += static_cast<std::int64_t>(segmentSize_);
        post(std::move(segment), true);
        continue;
      }
      readSegment(*segment);
      const bool last = segment->last || segment->failure;
      post(std::move(segment), false);
      if (last) return;  // that segment's walk step ends the stream
    }
  }

  void post(std::shared_ptr<Segment> segment, bool read) {
    {
      std::lock_guard lock(mu_);
      segment->index = posted_++;
    }
    pool_->post([this, segment = std::move(segment), read] {
      if (stopping()) return;
      try {
        if (read) readAt(*segment);
        if (!segment->failure && !segment->bytes->empty()) scan(*segment);
      } catch (...) {
        segment->failure = std::current_exception();
      }
      arrive(segment);
    });
  }

  // For a source read at offsets: the segment, read on the pool, together
  // with the bytes before it that prime its scan.
  void readAt(Segment& segment) const {
    std::size_t got = 0;
    while (got < segmentSize_) {
      const std::size_t n = source_.readAt(segment.offset + static_cast<std::int64_t>(got),
                                           segment.bytes->data() + got, segmentSize_ - got);
      if (n == 0) break;
      got += n;
    }
    segment.bytes->resize(got);
    segment.last = got < segmentSize_;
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

  // For a source read in order, on the driver thread. A failed read becomes
  // the segment's failure.
  void readSegment(Segment& segment) {
    std::size_t got = 0;
    try {
      // A short read is not the end of the source: only a read of nothing is.
      while (got < segmentSize_) {
        const std::size_t n = source_.read(segment.bytes->data() + got, segmentSize_ - got);
        if (n == 0) break;
        got += n;
      }
    } catch (...) {
      segment.failure = std::current_exception();
      segment.bytes->clear();
      return;
    }
    segment.bytes->resize(got);
    segment.last = got < segmentSize_;
    segment.prefix = tail_;
    segment.prefixLength = tailLength_;
    rememberTail(*segment.bytes);
    readEnd_ += static_cast<std::int64_t>(got);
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
  CORVANE_SCALAR_LOOPS void scan(Segment& segment) const {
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
    // The steps run in blocks that only note whether any lane passed the
    // mask: with no call and no address taken in the loop, the four
    // fingerprints stay in registers (with the record call inside the loop
    // they were kept in memory, each step waiting for a store and a load). A
    // block where a lane passed (a small share of them) is stepped again from
    // its start to record where, in the same order as before.
    constexpr std::size_t kBlock = 64;
    for (std::size_t i = 0; i < stretch;) {
      const std::size_t blockStart = i;
      const std::size_t blockEnd = std::min(stretch, i + kBlock);
      const std::uint64_t s0 = f0, s1 = f1, s2 = f2, s3 = f3;
      bool passed = false;
      for (; i < blockEnd; ++i) {
        f0 = (f0 << 1) + gear[p0[i]];
        f1 = (f1 << 1) + gear[p1[i]];
        f2 = (f2 << 1) + gear[p2[i]];
        f3 = (f3 << 1) + gear[p3[i]];
        passed |= ((f0 & either) == 0) | ((f1 & either) == 0) | ((f2 & either) == 0) | ((f3 & either) == 0);
      }
      if (passed) {
        std::uint64_t again[kLanes] = {s0, s1, s2, s3};
        for (std::size_t j = blockStart; j < blockEnd; ++j) {
          for (std::size_t lane = 0; lane < kLanes; ++lane) {
            again[lane] = (again[lane] << 1) + gear[p[lane * stretch + j]];
            if ((again[lane] & either) == 0) record(segment, again[lane], lane * stretch + j, found[lane]);
          }
        }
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

  // A segment is read and scanned. When it is its turn in the walk (which
  // runs one segment at a time, in file order) and nobody is walking, this
  // thread walks it, and the segments after it that are ready, at once.
  // Otherwise it cuts and hashes the segment's chunks from a guessed start
  // while the bytes are still in its core's cache, and leaves the segment to
  // whoever walks next; no thread ever waits for the walk.
  void arrive(const std::shared_ptr<Segment>& segment) {
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (!walking_ && nextStep_ == segment->index) {
        walking_ = true;
        ready_.emplace(segment->index, segment);
        mine = true;
      }
    }
    if (!mine) {
      if (!segment->failure && !segment->bytes->empty()) {
        try {
          speculate(*segment);
        } catch (...) {
          segment->guesses.clear();  // only a saving: the walk hashes what it needs
        }
      }
      std::lock_guard lock(mu_);
      if (stopping_) return;
      ready_.emplace(segment->index, segment);
      if (walking_ || nextStep_ != segment->index) return;  // the walker takes it
      walking_ = true;
    }
    walkReady();
  }

  // Walks the ready segments in order until the next one is not ready, then
  // hashes the chunks the walk cut that no guess had hashed already.
  void walkReady() {
    std::vector<std::shared_ptr<HashGroup>> groups;
    std::unique_lock lock(mu_);
    for (;;) {
      auto it = ready_.find(nextStep_);
      if (stopping_ || it == ready_.end()) break;
      const std::shared_ptr<Segment> segment = std::move(it->second);
      ready_.erase(it);
      const bool ended = ended_;
      lock.unlock();
      auto batch = std::make_shared<Batch>();
      std::shared_ptr<Batch> last;
      auto group = std::make_shared<HashGroup>();
      if (!ended) {
        try {
          if (segment->failure) std::rethrow_exception(segment->failure);
          walk(segment, group, *batch);
          if (segment->last) {
            last = std::make_shared<Batch>();
            last->end = true;
          }
        } catch (...) {
          // Nothing after the failure is used: the chunks cut but not handed
          // on yet are dropped, as a serial chunker would not have cut them.
          pending_.clear();
          batch->chunks.clear();
          last = std::make_shared<Batch>();
          last->end = true;
          last->failure = std::current_exception();
        }
      }
      if (group->chunks.empty()) {
        group->done.set_value();
      } else {
        groups.push_back(group);
      }
      lock.lock();
      if (!batch->chunks.empty()) out_.push_back(std::move(batch));
      if (last) {
        out_.push_back(std::move(last));
        ended_ = true;
      }
      ++nextStep_;
      outCv_.notify_all();
      driverCv_.notify_all();
    }
    walking_ = false;
    lock.unlock();
    for (const auto& group : groups) {
      try {
        group->ids.resize(group->chunks.size());
        for (std::size_t i = 0; i < group->chunks.size(); ++i) group->ids[i] = hashChunk(group->chunks[i].data);
        group->chunks.clear();
        group->done.set_value();
      } catch (...) {
        group->chunks.clear();
        group->done.set_exception(std::current_exception());
      }
    }
  }

  // Cuts the segment as if a chunk began at its first byte, drops that first
  // chunk (a real one seldom begins there) and hashes the others that the
  // segment's own bytes settle: after the first cut the guessed cuts mostly
  // fall where the real ones do.
  void speculate(Segment& segment) const {
    const std::uint8_t* bytes = segment.bytes->data();
    const std::int64_t end = segment.end();
    auto candidate = segment.candidates.begin();
    std::int64_t at = segment.offset;
    bool first = true;
    for (;;) {
      while (candidate != segment.candidates.end() && candidate->at <= at) ++candidate;
      const std::int64_t available = end - at;
      const std::optional<std::int64_t> length = cutLengthAt(
          at, available, false,
          [&](std::int64_t from, std::int64_t to, std::uint8_t* out) {
            std::memcpy(out, bytes + (from - segment.offset), static_cast<std::size_t>(to - from));
          },
          candidate, segment.candidates.end());
      if (!length) return;
      if (!first) {
        const ByteSpan span(bytes + (at - segment.offset), static_cast<std::size_t>(*length));
        segment.guesses.push_back(Segment::Guess{at, *length, hashChunk(span)});
      }
      first = false;
      at += *length;
    }
  }

  // Takes the segment's candidates and cuts every chunk the bytes scanned so
  // far settle (into `group`); hands on in `batch` those whose start lies the
  // maximum chunk size or more before the end of what is scanned (or all, at
  // the end of the source): the chunks a serial chunker cuts from the same
  // bytes, so a read error comes after the same chunks.
  void walk(const std::shared_ptr<Segment>& segment, const std::shared_ptr<HashGroup>& group, Batch& batch) {
    if (!segment->bytes->empty()) {
      cuts_.insert(cuts_.end(), segment->candidates.begin(), segment->candidates.end());
      segment->candidates = {};
      scannedEnd_ = segment->end();
      window_.push_back(segment);
    }
    const bool final = segment->last;
    while (start_ < scannedEnd_) {
      const std::int64_t available = scannedEnd_ - start_;
      const std::optional<std::int64_t> length =
          final && available <= cfg_.chunkerMinSize
              ? std::optional<std::int64_t>(available)
              : cutLengthAt(
                    start_, available, final,
                    [this](std::int64_t from, std::int64_t to, std::uint8_t* out) { copyRange(from, to, out); },
                    cuts_.begin(), cuts_.end());
      if (!length) break;
      Chunk chunk = chunkAt(start_, *length);
      if (std::string* id = guessedId(start_, *length)) {
        pending_.push_back(CutChunk{start_, std::move(chunk), nullptr, 0, std::move(*id)});
      } else {
        group->chunks.push_back(chunk);
        pending_.push_back(CutChunk{start_, std::move(chunk), group, group->chunks.size() - 1, {}});
      }
      start_ += *length;
      while (!cuts_.empty() && cuts_.front().at <= start_) cuts_.pop_front();
      while (!window_.empty() && window_.front()->end() <= start_) window_.pop_front();
    }
    while (!pending_.empty() && (final || pending_.front().at + cfg_.chunkerMaxSize <= scannedEnd_)) {
      batch.chunks.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
  }

  // The id a segment's guess already holds for the chunk [at, at + length).
  std::string* guessedId(std::int64_t at, std::int64_t length) {
    for (const auto& segment : window_) {
      if (segment->end() <= at) continue;
      if (at + length > segment->end() || segment->guesses.empty()) return nullptr;
      auto& guesses = segment->guesses;
      auto it = std::lower_bound(guesses.begin(), guesses.end(), at,
                                 [](const Segment::Guess& g, std::int64_t value) { return g.at < value; });
      if (it == guesses.end() || it->at != at || it->length != length) return nullptr;
      return &it->id;
    }
    return nullptr;
  }

  // The length of the chunk at `start`, as FastCDCEngine::findBoundary gives
  // it, from the `available` bytes scanned after it and the candidates from
  // `candidate` on (those after `start`, in order); nothing when those do
  // not settle it yet. `final`: they are the rest of the source. `copyHead`
  // copies the bytes [from, to) (offsets in the source) out.
  template <typename CopyHead, typename It>
  std::optional<std::int64_t> cutLengthAt(std::int64_t start, std::int64_t available, bool final,
                                          const CopyHead& copyHead, It candidate, It candidatesEnd) const {
    // Short of the end, the limit is the maximum size (or less, which the
    // bytes to come decide, but the mask in force at each length is the same).
    const std::int64_t limit = final ? std::min(cfg_.chunkerMaxSize, available) : cfg_.chunkerMaxSize;
    const std::int64_t middle = std::min(cfg_.chunkerAvgSize, limit);
    const std::int64_t min = cfg_.chunkerMinSize;
    // The chunker's fingerprint starts at zero at the minimum size, so for its
    // first kWindow steps it differs from the rolling one: take them here.
    const std::int64_t exactEnd = std::min(limit, min + static_cast<std::int64_t>(kWindow));
    const std::int64_t exactHave = std::min(exactEnd, available);
    std::array<std::uint8_t, kWindow> head{};
    if (exactHave > min) copyHead(start + min, start + exactHave, head.data());
    const auto& gear = engine_.gearTable();
    std::uint64_t fp = 0;
    for (std::int64_t i = min; i < exactHave; ++i) {
      fp = (fp << 1) + gear[head[static_cast<std::size_t>(i - min)]];
      const std::uint64_t mask = i < middle ? engine_.maskSmall() : engine_.maskLarge();
      if ((fp & mask) == 0) return i + 1;
    }
    if (exactHave < exactEnd) return std::nullopt;
    for (; candidate != candidatesEnd; ++candidate) {
      const std::int64_t length = candidate->at - start;
      if (length <= exactEnd) continue;
      if (length > limit) break;
      if (length - 1 < middle ? candidate->small : candidate->large) return length;
    }
    if (limit <= available) return limit;
    return std::nullopt;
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
    // join, and a fresh buffer of that size would be paged in and cleared
    // every time).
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

  // The driver's own.
  std::int64_t readEnd_ = 0;  // where the next segment starts
  std::array<std::uint8_t, kWindow> tail_{};
  std::size_t tailLength_ = 0;

  // The walk's, used only by the thread walking (walking_).
  std::deque<std::shared_ptr<Segment>> window_;  // scanned, from the one holding start_
  std::deque<Candidate> cuts_;                   // candidates after start_
  std::deque<CutChunk> pending_;                 // cut, not handed on yet
  std::int64_t start_ = 0;
  std::int64_t scannedEnd_ = 0;

  // Under mu_: the order of the walk's steps, the batches between them and
  // the consumer, and the driver's bound on segments in flight.
  std::mutex mu_;
  std::condition_variable outCv_;
  std::condition_variable driverCv_;
  std::uint64_t posted_ = 0;
  std::uint64_t nextStep_ = 0;                                    // the next segment to walk
  std::map<std::uint64_t, std::shared_ptr<Segment>> ready_;  // scanned, waiting for the walk
  bool walking_ = false;                                          // a thread is walking
  std::deque<std::shared_ptr<Batch>> out_;
  bool ended_ = false;  // the last batch is queued: nothing more is read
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
