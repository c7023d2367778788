// The same cases against every kind of destination: a local folder, an S3
// bucket (the S3 peer, which verifies Signature V4), Azure Blob (Azurite) and
// the built-in cloud bucket pointed at the S3 peer. Listing pages and upload
// parts are made small so paging and the multipart path run on small data.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/atomic_file.h"
#include "services/storage/azure_blob_backend.h"
#include "services/storage/cloud_backend.h"
#include "services/storage/local_backend.h"
#include "services/storage/peers_test_fixture.h"
#include "services/storage/s3_compatible_backend.h"

namespace corvane {
namespace {

using namespace testpeers;

constexpr std::uint64_t kThreshold = 256 * 1024;
constexpr std::uint64_t kPart = 100 * 1024;

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Yields `fail_after` bytes, then fails like a spool file that went away.
class FailingSource : public ByteSource {
 public:
  FailingSource(std::uint64_t size, std::uint64_t failAfter) : size_(size), failAfter_(failAfter) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read(std::uint8_t* out, std::size_t max) override {
    if (given_ >= failAfter_) throw FileSystemError("read failed", "/spool/run.pack", 5);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, failAfter_ - given_));
    std::fill_n(out, n, 0x5A);
    given_ += n;
    return n;
  }

 private:
  std::uint64_t size_, failAfter_, given_ = 0;
};

struct Destination {
  std::unique_ptr<BackupBackend> backend;
  std::filesystem::path scratch;  // local only
  ~Destination() {
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
  }
};

std::unique_ptr<Destination> makeDestination(const std::string& kind) {
  auto d = std::make_unique<Destination>();
  S3UploaderOptions s3Options;
  s3Options.listPageSize = 2;
  s3Options.multipartThreshold = kThreshold;
  s3Options.partSize = kPart;
  if (kind == "local") {
    d->scratch = scratchFolder("local-dest");
    d->backend = std::make_unique<LocalBackend>(d->scratch / "root", "Local PC");
  } else if (kind == "s3") {
    d->backend = std::make_unique<S3CompatibleBackend>(s3Settings(), "/" + uniqueName("team") + "/",
                                                       defaultHttpTransport(), s3Options);
  } else if (kind == "cloud") {
    d->backend = std::make_unique<CloudBackend>(s3Settings(), defaultHttpTransport(), s3Options);
  } else {
    AzureBlobUploaderOptions options;
    options.listPageSize = 2;
    options.blockThreshold = kThreshold;
    options.blockSize = kPart;
    const std::string container = uniqueName("c");
    int created = createAzureContainer(container);
    if (created != 201) throw std::runtime_error("container not created: status " + std::to_string(created));
    d->backend = std::make_unique<AzureBlobBackend>(azureSettings(container, "/" + uniqueName("team") + "/"),
                                                    defaultHttpTransport(), options);
  }
  return d;
}

class BackendConformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    destination_ = makeDestination(GetParam());
    // The cloud bucket has no prefix of its own: keep each test's keys apart.
    ns_ = uniqueName("ns") + "/";
  }
  BackupBackend& backend() { return *destination_->backend; }
  std::string key(const std::string& rest) const { return ns_ + rest; }

  std::unique_ptr<Destination> destination_;
  std::string ns_;
};

TEST_P(BackendConformance, StoresReplacesAndReadsWholeObjects) {
  const Bytes first = pattern(1000, 1);
  const Bytes second = pattern(10, 2);
  ASSERT_TRUE(backend().put(key("users/u/sets/s/packs/1.pack"), first));
  EXPECT_EQ(backend().get(key("users/u/sets/s/packs/1.pack")), first);
  ASSERT_TRUE(backend().put(key("users/u/sets/s/packs/1.pack"), second));
  EXPECT_EQ(backend().get(key("users/u/sets/s/packs/1.pack")), second);

  // Empty and absent differ.
  ASSERT_TRUE(backend().put(key("empty.bin"), Bytes{}));
  auto empty = backend().get(key("empty.bin"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(backend().get(key("missing.bin")), std::nullopt);
  EXPECT_EQ(backend().read(key("missing.bin")).status, ObjectStatus::absent);
}

// Every kind tells an object's version without reading it (a folder from
// its file, S3 and Azure from a HEAD): the same while the object stays, and
// another once it is replaced or cut short; none for an object not there.
// What this machine keeps about a manifest (its references, the proof of a
// whole read) is trusted by it.
TEST_P(BackendConformance, AnObjectsVersionChangesWithItsBytesAndNotOtherwise) {
  const std::string k = key("users/u/sets/s/manifests/1.json");
  EXPECT_EQ(backend().objectVersion(k), std::nullopt);
  ASSERT_TRUE(backend().put(k, pattern(1000, 1)));
  const std::optional<std::string> first = backend().objectVersion(k);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(backend().objectVersion(k), first);
  (void)backend().get(k);
  EXPECT_EQ(backend().objectVersion(k), first) << "a read changes nothing";
  ASSERT_TRUE(backend().put(k, pattern(500, 1)));  // cut in half
  const std::optional<std::string> cut = backend().objectVersion(k);
  ASSERT_TRUE(cut.has_value());
  EXPECT_NE(cut, first);
  ASSERT_TRUE(backend().put(k, pattern(500, 2)));  // same length, other bytes
  const std::optional<std::string> other = backend().objectVersion(k);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other, cut);
  ASSERT_TRUE(backend().remove(k));
  EXPECT_EQ(backend().objectVersion(k), std::nullopt);
}

// A run's objects are created, never replaced: the second writer of a key
// is told it is taken and the first one's bytes stay, small or multipart,
// from bytes or from a file.
TEST_P(BackendConformance, ExclusiveCreationNeverReplacesAnObject) {
  for (const std::size_t size : {std::size_t{1000}, static_cast<std::size_t>(kThreshold + kPart + 7)}) {
    SCOPED_TRACE(size);
    const std::string k = key("packs/" + std::to_string(size) + ".pack");
    const Bytes first = pattern(size, 5);
    const Bytes second = pattern(size, 6);
    EXPECT_EQ(backend().create(k, first), CreateOutcome::created);
    EXPECT_EQ(backend().create(k, second), CreateOutcome::taken);
    EXPECT_EQ(backend().get(k), first);

    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / (uniqueName("create") + "-" + std::to_string(size));
    writeFileAtomic(file, second);
    EXPECT_EQ(backend().createFile(k, file, second.size()), CreateOutcome::taken);
    EXPECT_TRUE(std::filesystem::exists(file)) << "a refused file stays with its caller";
    const std::string other = key("packs/" + std::to_string(size) + "-b.pack");
    EXPECT_EQ(backend().createFile(other, file, second.size()), CreateOutcome::created);
    EXPECT_EQ(backend().get(other), second);
    EXPECT_EQ(backend().get(k), first);
    std::filesystem::remove(file);
  }
  // Nothing but the objects themselves is left (no temporary is listed).
  EXPECT_EQ(backend().list(key("packs/")).size(), 4u);
}

TEST_P(BackendConformance, RangesGiveExactlyTheRequestedBytesOrNothing) {
  const Bytes object = pattern(100, 3);
  ASSERT_TRUE(backend().put(key("r.bin"), object));
  auto slice = [&](std::size_t from, std::size_t n) { return Bytes(object.begin() + from, object.begin() + from + n); };
  struct Case {
    std::int64_t offset, length;
    std::optional<Bytes> expected;
  } cases[] = {
      {0, 1, slice(0, 1)},      // bytes=0-0, which some servers widen
      {0, 100, object},         {10, 4, slice(10, 4)}, {99, 1, slice(99, 1)},
      {95, 10, std::nullopt},   // runs past the end
      {100, 1, std::nullopt},   {250, 5, std::nullopt},
      {5, 0, Bytes{}},          {5, -3, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    EXPECT_EQ(backend().getRange(key("r.bin"), c.offset, c.length), c.expected);
  }
  EXPECT_EQ(backend().getRange(key("missing.bin"), 0, 0), Bytes{});
  EXPECT_EQ(backend().getRange(key("missing.bin"), 0, 1), std::nullopt);
}

// The head of an object whose length the caller does not know: its first
// bytes (at least as many as asked, or all of it), and whether they are the
// whole object; an empty object is found empty and whole, a missing one is
// absent. (The S3 peer answers a range of an empty object with a 206 that
// announces one byte and sends none, where S3 answers 416, so that case is
// left to the scripted tests of S3Uploader there.)
TEST_P(BackendConformance, TheStartOfAnObjectIsItsFirstBytesAndSaysWhetherItIsWhole) {
  const Bytes object = pattern(100, 4);
  ASSERT_TRUE(backend().put(key("s.bin"), object));
  for (const std::int64_t maxBytes : {1, 40, 99, 100, 101, 4096}) {
    SCOPED_TRACE(maxBytes);
    const ObjectStart start = backend().readStart(key("s.bin"), maxBytes);
    ASSERT_EQ(start.read.status, ObjectStatus::found) << start.read.detail;
    const Bytes& bytes = start.read.bytes;
    ASSERT_GE(bytes.size(), std::min<std::size_t>(100, static_cast<std::size_t>(maxBytes)));
    ASSERT_LE(bytes.size(), object.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), object.begin()));
    EXPECT_EQ(start.whole, bytes.size() == object.size());
    if (maxBytes >= 100) EXPECT_TRUE(start.whole);
  }
  EXPECT_EQ(backend().readStart(key("missing.bin"), 64).read.status, ObjectStatus::absent);
  if (GetParam() == "s3" || GetParam() == "cloud") return;
  ASSERT_TRUE(backend().put(key("empty.bin"), Bytes{}));
  const ObjectStart empty = backend().readStart(key("empty.bin"), 64);
  ASSERT_EQ(empty.read.status, ObjectStatus::found) << empty.read.detail;
  EXPECT_TRUE(empty.read.bytes.empty());
  EXPECT_TRUE(empty.whole);
}

TEST_P(BackendConformance, ListsEveryKeyBelowAPrefixAcrossPages) {
  std::vector<std::string> packs;
  for (int i = 0; i < 7; ++i) packs.push_back(key("users/u/sets/s/packs/" + std::to_string(100 + i) + ".idx"));
  for (const auto& k : packs) ASSERT_TRUE(backend().put(k, toBytes(k)));
  ASSERT_TRUE(backend().put(key("users/u/sets/s/manifests/1.json"), toBytes("{}")));
  ASSERT_TRUE(backend().put(key("users/u/sets/t/packs/9.idx"), toBytes("x")));

  auto listed = backend().list(key("users/u/sets/s/packs/"));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, packs);

  KeyListing all = backend().listChecked(key("users/u/sets/s/"));
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(all.keys.size(), 8u);
  EXPECT_NE(std::find(all.keys.begin(), all.keys.end(), key("users/u/sets/s/manifests/1.json")), all.keys.end());

  KeyListing none = backend().listChecked(key("users/nobody/"));
  EXPECT_TRUE(none.complete);
  EXPECT_TRUE(none.keys.empty());
}

TEST_P(BackendConformance, DeleteRemovesAndAMissingKeyCountsAsDeleted) {
  ASSERT_TRUE(backend().put(key("d.bin"), toBytes("gone soon")));
  EXPECT_TRUE(backend().remove(key("d.bin")));
  EXPECT_EQ(backend().get(key("d.bin")), std::nullopt);
  EXPECT_TRUE(backend().remove(key("d.bin")));
  EXPECT_TRUE(backend().remove(key("never/was.bin")));
}

TEST_P(BackendConformance, StreamsSmallAndMultipartObjects) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{kThreshold + 1},
                           std::size_t{3 * kPart + 17}}) {
    SCOPED_TRACE(size);
    const Bytes object = pattern(size, static_cast<unsigned>(size));
    SpanSource source(object);
    const std::string k = key("stream/" + std::to_string(size) + ".pack");
    ASSERT_TRUE(backend().putStream(k, source));
    EXPECT_EQ(backend().get(k), object);
    if (size > 10) {
      EXPECT_EQ(backend().getRange(k, static_cast<std::int64_t>(size) - 10, 10), Bytes(object.end() - 10, object.end()));
    }
  }
  auto listed = backend().list(key("stream/"));
  EXPECT_EQ(listed.size(), 4u) << "no part or temporary object may show in a listing";
}

TEST_P(BackendConformance, AStreamThatFailsMidwayLeavesNoObject) {
  for (std::uint64_t size : {std::uint64_t{4000}, std::uint64_t{kThreshold + 3 * kPart}}) {
    SCOPED_TRACE(size);
    const std::string k = key("failing/" + std::to_string(size) + ".pack");
    FailingSource source(size, size / 2);
    bool stored = true;
    try {
      stored = backend().putStream(k, source);
    } catch (const FileSystemError&) {
      stored = false;  // the cloud kinds pass the stream's own error on
    }
    EXPECT_FALSE(stored);
    EXPECT_EQ(backend().get(k), std::nullopt);
  }
  EXPECT_TRUE(backend().list(key("failing/")).empty());
}

// A run's progress reads the meter: every kind counts the bytes it stores a
// piece at a time as they go, whichever way they are stored, and a watch
// hears them only while it lasts.
TEST_P(BackendConformance, TheUploadMeterCountsStoredBytesAPieceAtATime) {
  auto meter = std::make_shared<UploadMeter>();
  backend().setUploadMeter(meter);
  const Bytes large = pattern(kThreshold + 3 * kPart, 8);
  std::vector<std::uint64_t> heard;
  {
    UploadMeter::Watch watch = meter->watch([&](std::uint64_t total) { heard.push_back(total); });
    EXPECT_EQ(backend().create(key("meter/a.pack"), large), CreateOutcome::created);
  }
  EXPECT_EQ(meter->total(), large.size());
  ASSERT_GE(heard.size(), 2u) << "a piece at a time";
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
  EXPECT_EQ(heard.back(), large.size());

  const std::size_t heardBefore = heard.size();
  ASSERT_TRUE(backend().put(key("meter/b.bin"), pattern(5000, 9)));
  SpanSource source(large);
  ASSERT_TRUE(backend().putStream(key("meter/c.bin"), source));
  EXPECT_EQ(meter->total(), 2 * large.size() + 5000);
  EXPECT_EQ(heard.size(), heardBefore) << "the watch ended with its scope";
}

// XML-special characters (&, <, ') stay out of these names: the S3 peer
// escapes listing keys twice, which real S3 does not. Entity decoding of
// listings is covered with scripted answers in s3_uploader_test.cpp.
TEST_P(BackendConformance, KeysWithSpacesPercentPlusAndNonAsciiRoundTrip) {
  const std::vector<std::string> names = {"with space/a b.bin", "percent%20literal.bin", "plus+sign.bin",
                                          "\xC3\xA4\xC3\xB6\xC3\xBC/\xE6\x97\xA5\xE6\x9C\xAC.bin", "paren(1)=eq,comma.bin",
                                          "tilde~dash-under_score.bin"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string k = key("odd/" + name);
    ASSERT_TRUE(backend().put(k, toBytes(name)));
    EXPECT_EQ(backend().get(k), toBytes(name));
    EXPECT_EQ(backend().getRange(k, 1, 2), toBytes(name.substr(1, 2)));
  }
  auto listed = backend().list(key("odd/"));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const auto& name : names) expected.push_back(key("odd/" + name));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (const auto& name : names) EXPECT_TRUE(backend().remove(key("odd/" + name)));
  EXPECT_TRUE(backend().list(key("odd/")).empty());
}

INSTANTIATE_TEST_SUITE_P(AllDestinations, BackendConformance, ::testing::Values("local", "s3", "azure", "cloud"),
                         [](const auto& info) { return info.param; });

// A signing mistake must not pass: a peer that verifies signatures refuses a
// request signed with the wrong secret, and the refusal is a failure, never
// an absent object or an empty listing.
TEST(PeerSignatureTest, AWrongSecretIsRefusedByBothPeers) {
  S3CompatibleBackend s3(s3Settings("not-the-secret"), std::nullopt);
  const std::string container = uniqueName("c");
  ASSERT_EQ(createAzureContainer(container), 201);
  AzureBlobBackend azure(azureSettings(container, std::nullopt, base64Encode(toBytes("a different key"))));
  for (BackupBackend* backend : std::vector<BackupBackend*>{&s3, &azure}) {
    SCOPED_TRACE(backend->name());
    EXPECT_FALSE(backend->put("refused.bin", toBytes("x")));
    EXPECT_EQ(backend->read("refused.bin").status, ObjectStatus::failed);
    EXPECT_THROW(backend->get("refused.bin"), StorageError);
    EXPECT_FALSE(backend->listChecked("").complete);
    EXPECT_TRUE(backend->list("").empty());
    EXPECT_FALSE(backend->remove("refused.bin"));
  }
}

}  // namespace
}  // namespace corvane
