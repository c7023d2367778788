#pragma once
// PackStreamSource: the pack file of a PackWriterIsolate as a ByteSource for
// a destination's putStream(). Its size is the pack's length, known when the
// stream is opened; each read asks the worker for the next block (at most
// the isolate's read block size), so only one block is in memory at a time.
// rewind() opens a fresh stream in the worker, for a retried upload.
//
// Made by PackWriterIsolate::streamPack(); must not outlive its isolate. One
// reader at a time. read() raises StateError "pack stream worker error:
// <text>" when the worker fails to produce the bytes, and the isolate's
// shut-down errors when it is shut down meanwhile. Destroying the source
// tells the worker to drop its stream.

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "net/byte_source.h"

namespace corvane {

class PackWriterIsolate;

class PackStreamSource : public ByteSource {
 public:
  ~PackStreamSource() override;
  PackStreamSource(const PackStreamSource&) = delete;
  PackStreamSource& operator=(const PackStreamSource&) = delete;

  std::uint64_t size() const override { return size_; }
  std::size_t read(std::uint8_t* out, std::size_t max) override;
  bool rewind() override;

 private:
  friend class PackWriterIsolate;
  explicit PackStreamSource(PackWriterIsolate& isolate);

  // Opens a stream in the worker; raises like read().
  void open();
  void close();

  PackWriterIsolate& isolate_;
  std::int64_t streamId_ = 0;
  bool open_ = false;
  std::uint64_t size_ = 0;
  Bytes block_;
  std::size_t blockPos_ = 0;
  bool ended_ = false;
};

}  // namespace corvane
