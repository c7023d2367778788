#pragma once
// The bytes of a file as a ByteSource of the length it was announced with:
// what putFile() and createFile() stream to a destination, and what a run
// compares a stored object with when it reads it back. Rewinds, so a
// retried upload sends the file again from its start. One reader at a time.

#include <cstdint>
#include <filesystem>
#include <string>

#include "net/byte_source.h"

namespace corvane {

class FileSource : public ByteSource {
 public:
  // Raises FileSystemError when the file cannot be opened.
  FileSource(const std::filesystem::path& path, std::uint64_t size);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  std::size_t read(std::uint8_t* out, std::size_t max) override;
  bool rewind() override;

 private:
  std::string path_;
  std::uint64_t size_;
  int fd_ = -1;
};

}  // namespace corvane
