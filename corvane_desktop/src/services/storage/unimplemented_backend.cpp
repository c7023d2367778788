#include "services/storage/unimplemented_backend.h"

namespace corvane {

KeyListing UnimplementedBackend::listChecked(const std::string&) { return {}; }

ObjectRead UnimplementedBackend::read(const std::string&) {
  throw NotImplementedError(name_ + " backend not yet implemented.");
}

bool UnimplementedBackend::put(const std::string&, ByteSpan) {
  throw NotImplementedError(name_ + " backend not yet implemented. OAuth setup required.");
}

bool UnimplementedBackend::remove(const std::string&) {
  throw NotImplementedError(name_ + " backend not yet implemented.");
}

}  // namespace corvane
