#include "services/backup/manifest_stream_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "services/backup/backup_file_dispatch.h"
#include "services/backup/backup_test_fixture.h"
#include "services/backup/file_manifest.h"
#include "models/json_reading.h"

namespace corvane {
namespace {

using backup_testing::readBytes;
using backup_testing::ScratchFolder;

// Owned texts for the entries, which only view them: the scan's record.
using OwnedFile = ScannedFile;

struct ManifestCase {
  std::string name;
  std::vector<OwnedFile> files;
  std::optional<std::string> destinationPath;
};

std::vector<OwnedFile> manyFiles(std::size_t count) {
  std::vector<OwnedFile> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Names of every length modulo 3 (and modulo the small piece sizes), so
    // pieces end at every offset within a base64 group.
    const std::string name = "file-" + std::to_string(i) + std::string(i % 7, 'x') + ".txt";
    // Every fourth without permission bits, as a scan that did not carry them.
    out.push_back({"/home/u/Docs/" + name, "Docs/" + name, static_cast<std::int64_t>(i * 1021),
                   1700000000000 + static_cast<std::int64_t>(i) * 997,
                   i % 4 == 0 ? std::nullopt : std::optional<std::uint32_t>((i * 0123) & 07777)});
  }
  return out;
}

// Names that get shorter file after file: a block of entries made into a
// text kept from an earlier, longer block must hold nothing of that block.
std::vector<OwnedFile> shrinkingFiles(std::size_t count) {
  std::vector<OwnedFile> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = std::string(3 * (count - i), static_cast<char>('a' + i % 26)) + ".bin";
    out.push_back({"/home/u/Docs/" + name, "Docs/" + name, static_cast<std::int64_t>(i), 1700000000000});
  }
  return out;
}

std::vector<ManifestCase> cases() {
  return {
      {"empty", {}, std::nullopt},
      {"one", {{"/home/u/Docs/a.txt", "Docs/a.txt", 5, 1700000000123}}, std::string("/mnt/backup")},
      {"awkward names",
       {{"/home/u/Docs/say \"hi\".txt", "Docs/say \"hi\".txt", 0, 0},
        {"C:\\Users\\u\\back\\slash", "Docs\\back\\slash", 1, -1},
        {"/home/u/ctl\x01\x1f\t\n\r\b\f.bin", "Docs/ctl\x01\x1f\t\n\r\b\f.bin", 2, 86400000},
        {"/home/u/Dökümanlar/日本語/émoji 😀.txt", "Dökümanlar/日本語/émoji 😀.txt", 9007199254740993LL,
         4102444800000},
        {"/home/u/\x7f del", "Docs/\x7f del", 3, 1}},
       std::string("D:\\\"quoted\"\\dest")},
      {"many", manyFiles(1500), std::nullopt},
      {"names that shrink", shrinkingFiles(120), std::nullopt},
  };
}

FileManifestHeader headerFor(const ManifestCase& c) {
  return FileManifestHeader{.backupSetId = "set-1",
                            .backupSetName = "Doc \"set\" ü",
                            .userId = "user-1",
                            .startedAt = "2026-12-14T10:00:00.000",
                            .completedAt = "2026-12-14T10:05:00.123",
                            .includePaths = {"/home/u/Docs", "/home/u/ctl\x01"},
                            .destinationId = "local_pc",
                            .destinationPath = c.destinationPath};
}

std::vector<FileManifestEntry> entriesOf(const std::vector<OwnedFile>& files) {
  std::vector<FileManifestEntry> out;
  for (const OwnedFile& f : files) {
    out.push_back(FileManifestEntry{f.path, f.relativePath, sha256(toBytes(f.path)), f.size, f.modifiedAtMs, f.mode});
  }
  return out;
}

// How the entries reach the writer: one at a time, all at once in blocks
// made on several threads, or the first alone and the rest at once.
enum class Feed { one, all, firstThenAll };

std::string streamed(const std::filesystem::path& file, const FileManifestHeader& header,
                     const std::vector<FileManifestEntry>& entries, const std::optional<ManifestEnvelopeKey>& key,
                     std::size_t pieceSize, Feed feed = Feed::one) {
  ManifestStreamWriter writer(file, header, key, pieceSize);
  if (feed == Feed::one) {
    for (const FileManifestEntry& e : entries) writer.add(e);
  } else if (feed == Feed::all) {
    writer.addAll(entries, 3, 7);
  } else {
    if (!entries.empty()) writer.add(entries[0]);
    writer.addAll(std::vector<FileManifestEntry>(entries.begin() + (entries.empty() ? 0 : 1), entries.end()), 4, 5);
  }
  const std::uint64_t size = writer.finish();
  const Bytes bytes = readBytes(file);
  EXPECT_EQ(size, bytes.size());
  return std::string(bytes.begin(), bytes.end());
}

constexpr std::string_view kBodyField = "\"encrypted_body\":\"";

// The envelope's text before its body, and the body's plain text.
std::pair<std::string, std::string> openEnvelope(const std::string& envelope, ByteSpan key) {
  const std::size_t at = envelope.rfind(kBodyField);
  EXPECT_NE(at, std::string::npos);
  EXPECT_TRUE(envelope.ends_with("\"}"));
  if (at == std::string::npos || !envelope.ends_with("\"}")) return {};
  const std::size_t bodyStart = at + kBodyField.size();
  const Bytes blob = base64Decode(std::string_view(envelope).substr(bodyStart, envelope.size() - bodyStart - 2));
  const Bytes plain = createAesGcmEncryptor(key)->decrypt(blob);
  return {envelope.substr(0, bodyStart), std::string(plain.begin(), plain.end())};
}

TEST(ManifestStreamWriter, WritesTheWholeBufferBytesForEveryCaseAndPieceSize) {
  ScratchFolder scratch;
  const Bytes dataKey = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const KdfParams kdf = KdfParams::owasp2024Default(Bytes(16, 0x5a));
  const std::optional<Bytes> wrapped = Bytes(60, 0xc3);
  const std::optional<Bytes> noWrapped;

  for (const ManifestCase& c : cases()) {
    const FileManifestHeader header = headerFor(c);
    const std::vector<FileManifestEntry> entries = entriesOf(c.files);
    const std::string plain = fileManifestJson(header, entries);
    // Byte for byte the JSON library's compact form of the same document
    // (its keys in the order written).
    EXPECT_EQ(Json::parse(plain).dump(), plain) << c.name;
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                                  ManifestStreamWriter::kDefaultPieceSize}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(pieceSize));
      const std::filesystem::path file = scratch.root() / "manifest.spool";
      EXPECT_EQ(streamed(file, header, entries, std::nullopt, pieceSize), plain);
      EXPECT_EQ(streamed(file, header, entries, std::nullopt, pieceSize, Feed::all), plain);
      EXPECT_EQ(streamed(file, header, entries, std::nullopt, pieceSize, Feed::firstThenAll), plain);
      const std::string blocks =
          streamed(file, header, entries, ManifestEnvelopeKey{dataKey, kdf, wrapped}, pieceSize, Feed::all);
      EXPECT_EQ(openEnvelope(blocks, dataKey).second, plain);

      for (const std::optional<Bytes>* wrappedKey : {&wrapped, &noWrapped}) {
        const std::string whole = encryptedManifestEnvelope(plain, dataKey, kdf, *wrappedKey);
        const std::string stream =
            streamed(file, header, entries, ManifestEnvelopeKey{dataKey, kdf, *wrappedKey}, pieceSize);
        // Same length (the IV is the only difference), same fields in the same
        // order byte for byte, and a body that opens to the same text.
        EXPECT_EQ(stream.size(), whole.size());
        const auto [wholeHead, wholeText] = openEnvelope(whole, dataKey);
        const auto [streamHead, streamText] = openEnvelope(stream, dataKey);
        EXPECT_EQ(streamHead, wholeHead);
        EXPECT_EQ(wholeText, plain);
        EXPECT_EQ(streamText, plain);
        EXPECT_NE(stream, whole) << "a fresh IV per manifest";
      }
    }
  }
}

TEST(ManifestStreamWriter, RaisesWhenTheFileCannotBeWrittenOrIsFinishedTwice) {
  ScratchFolder scratch;
  const ManifestCase c{"none", {}, std::nullopt};
  EXPECT_THROW(ManifestStreamWriter(scratch.root() / "missing" / "manifest.spool", headerFor(c), std::nullopt),
               FileSystemError);

  ManifestStreamWriter writer(scratch.root() / "manifest.spool", headerFor(c), std::nullopt);
  writer.finish();
  EXPECT_THROW(writer.finish(), StateError);
  const std::vector<FileManifestEntry> one = entriesOf({{"/a", "Docs/a", 1, 1}});
  EXPECT_THROW(writer.add(one[0]), StateError);
}

}  // namespace
}  // namespace corvane
