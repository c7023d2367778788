#pragma once
// UnimplementedBackend: the stand-in for a Google Drive or OneDrive
// destination that has no synchronised folder. It lists nothing and refuses
// every transfer with a NotImplementedError:
//   reads and deletes: "<name> backend not yet implemented."
//   writes:            "<name> backend not yet implemented. OAuth setup required."
// Stateless; thread-safe.

#include "services/storage/backup_backend.h"

namespace corvane {

class UnimplementedBackend : public BackupBackend {
 public:
  explicit UnimplementedBackend(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  KeyListing listChecked(const std::string& prefix) override;
  ObjectRead read(const std::string& key) override;
  bool put(const std::string& key, ByteSpan bytes) override;
  bool remove(const std::string& key) override;

 private:
  std::string name_;
};

}  // namespace corvane
