#pragma once
// ManifestEventReader: reads a file manifest as a stream of JSON events, never
// as a document tree. The files of its "files" list go straight into an
// index and the few top-level fields that tell whether and how it is
// encrypted are kept. The previous manifest's whole-text and piece-at-a-time
// readers share it, and read a compact manifest's head (every key before the
// file list or the body) through it. One reader per text; one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_format.h"
#include "hashing/content_hasher.h"
#include "models/json_reading.h"
#include "services/backup/previous_manifest_index.h"
#include "services/catalog/compact_manifest_scan.h"

namespace corvane {

// 64 lower-case hex digits as 32 bytes; nothing for any other text.
std::optional<Sha256Digest> manifestDigestOf(std::string_view hex);

// The hash, size and time of a compact entry as the index keeps them (the
// path is left to the caller); false when its time is not one.
bool previousFileOf(const CompactManifestEntry& entry, LocalTimeReader& times, PreviousFile& file);

// Reads a manifest as a stream of JSON events: the files of its "files"
// list go straight into the index, and the few top-level fields that tell
// whether and how it is encrypted are kept. Entries are checked as strictly
// as the document form was read: a file entry that is not an object, lacks
// one of its fields or holds one of the wrong type fails the whole load.
class ManifestEventReader : public nlohmann::json_sax<Json> {
 public:
  explicit ManifestEventReader(PreviousManifestIndex& index) : index_(&index) {}

  bool markerPresent = false;              // "manifest_body_encryption" not null
  bool versionPresent = false;             // "encryption_version" not null
  std::optional<std::string> marker;       // its text, when it is one
  std::optional<std::string> encryptedBody;
  // The body of an envelope in the backup's compact form, viewing the text
  // read (which the caller decodes in place), instead of encryptedBody.
  std::optional<std::string_view> compactBody;
  // The key names beside an encrypted body ("kdf_params"."salt",
  // "master_key_envelope"."wrapped_b64"), empty when absent.
  std::string kdfSalt;
  std::string wrappedKey;

  bool null() override { return scalar(Kind::null); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<std::int64_t>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(static_cast<std::int64_t>(v)); }
  bool binary(binary_t&) override { return scalar(Kind::other); }

  bool string(string_t& value) override {
    if (depth_ == 1) {
      if (topKey_ == "manifest_body_encryption") marker = value;
      if (topKey_ == "encrypted_body") encryptedBody = std::move(value);
      return scalar(Kind::other);
    }
    if (depth_ == 2 && !inFiles_) {
      if (topKey_ == "kdf_params" && innerKey_ == "salt") kdfSalt = value;
      if (topKey_ == "master_key_envelope" && innerKey_ == "wrapped_b64") wrappedKey = value;
      return true;
    }
    if (inEntry()) {
      if (entryKey_ == "relative_path") relativePath_ = std::move(value);
      else if (entryKey_ == "hash") hash_ = std::move(value);
      else if (entryKey_ == "modified_at") modifiedAt_ = std::move(value);
      else if (entryKey_ == "size") return fail("manifest file entry size is not a number");
      return true;
    }
    return scalar(Kind::other);
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!container()) return false;
    if (depth_ == 2 && inFiles_) {
      relativePath_.reset();
      hash_.reset();
      modifiedAt_.reset();
      size_.reset();
      entryKey_.clear();
    }
    ++depth_;
    return true;
  }

  bool end_object() override {
    if (inEntry() && !addEntry()) return false;
    --depth_;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("manifest is not a JSON object");
    if (depth_ == 1 && topKey_ == "files") {
      // A repeated key counts once: the last one wins, as in a document.
      *index_ = PreviousManifestIndex();
      inFiles_ = true;
      ++depth_;
      return true;
    }
    if (!container()) return false;
    ++depth_;
    return true;
  }

  bool end_array() override {
    if (depth_ == 2 && inFiles_) inFiles_ = false;
    --depth_;
    return true;
  }

  bool key(string_t& value) override {
    if (depth_ == 1) topKey_ = value;
    if (depth_ == 2 && !inFiles_) innerKey_ = value;
    if (depth_ == 3 && inFiles_) entryKey_ = value;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  enum class Kind { null, other };

  bool inEntry() const { return inFiles_ && depth_ == 3; }

  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  // What a scalar value means where it stands.
  bool scalar(Kind kind) {
    if (depth_ == 0) return fail("manifest is not a JSON object");
    if (depth_ == 1) {
      if (topKey_ == "manifest_body_encryption") markerPresent = kind != Kind::null;
      if (topKey_ == "encryption_version") versionPresent = kind != Kind::null;
      if (topKey_ == "files") {
        if (kind != Kind::null) return fail("manifest files is not a list");
        *index_ = PreviousManifestIndex();
      }
      return true;
    }
    if (depth_ == 2 && inFiles_) return fail("manifest file entry is not an object");
    if (inEntry()) {
      if (entryKey_ == "size") return fail("manifest file entry size is not a number");
      if (entryKey_ == "relative_path" || entryKey_ == "hash" || entryKey_ == "modified_at") {
        return fail("manifest file entry " + entryKey_ + " is not a text");
      }
    }
    return true;
  }

  bool number(std::int64_t value) {
    if (inEntry()) {
      if (entryKey_ == "size") {
        size_ = value;
        return true;
      }
      if (entryKey_ == "relative_path" || entryKey_ == "hash" || entryKey_ == "modified_at") {
        return fail("manifest file entry " + entryKey_ + " is not a text");
      }
      return true;
    }
    return scalar(Kind::other);
  }

  // An object or a list opening where a value stands.
  bool container() {
    if (depth_ == 1) {
      if (topKey_ == "files") return fail("manifest files is not a list");
      if (topKey_ == "manifest_body_encryption") markerPresent = true;
      if (topKey_ == "encryption_version") versionPresent = true;
      return true;
    }
    if (inEntry()) return scalar(Kind::other);
    return true;
  }

  bool addEntry() {
    if (!relativePath_) return fail("manifest file entry has no relative_path");
    if (!hash_) return fail("manifest file entry has no hash");
    if (!size_) return fail("manifest file entry has no size");
    if (!modifiedAt_) return fail("manifest file entry has no modified_at");
    PreviousFile file;
    if (!parseIsoString(*modifiedAt_, file.modifiedAt)) {
      return fail("manifest file entry modified_at is not a time: " + *modifiedAt_);
    }
    file.relativePath = *relativePath_;  // copied by add()
    file.hash = manifestDigestOf(*hash_);
    file.size = *size_;
    index_->add(std::move(file));
    return true;
  }

  PreviousManifestIndex* index_;
  int depth_ = 0;
  bool inFiles_ = false;
  std::string topKey_;
  std::string innerKey_;
  std::string entryKey_;
  std::optional<std::string> relativePath_;
  std::optional<std::string> hash_;
  std::optional<std::string> modifiedAt_;
  std::optional<std::int64_t> size_;
  std::optional<std::string> error_;
};

// Reads `head` followed by `closing` (which closes what the head left open)
// into `reader`; false when the text is not well-formed or an entry in it is
// refused.
bool readManifestHead(std::string_view head, std::string_view closing, ManifestEventReader& reader);

}  // namespace corvane
