/*
 * Checks the fast compact readers against the slower general ones that define the right answer.
 * Entry texts are read by the scanner and by the JSON library into the same owned record and
 * compared, and a list cut into runs must read as the whole list does. Local times are held
 * against parseIsoString(), and sliced base64 decoding against the encoder's input or
 * base64Decode(). Texts outside the compact form must be refused, because a refusal is what sends
 * a caller back to the general reader. The time test changes the process's TZ and puts it back at
 * its end.
 */
#include "services/catalog/compact_manifest_scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "common/base64.h"
#include "models/json_reading.h"

namespace corvane {
namespace {

// Owned copies of an entry's fields, since the scanner's views end with the visit. The defaulted
// equality lets whole lists from the two readers be compared at once.
struct ReadEntry {
  std::string path, relativePath, hash, modifiedAt, storageKey;
  std::int64_t size = 0;
  bool operator==(const ReadEntry&) const = default;
};

// Entries already collected are thrown away when the scan fails later in the text, so a good entry
// followed by a trailing comma gives nothing rather than a list of one.
std::optional<std::vector<ReadEntry>> scanAll(std::string_view entries) {
  std::vector<ReadEntry> out;
  const bool ok = scanCompactEntries(entries, [&](const CompactManifestEntry& e) {
    out.push_back({std::string(e.path), std::string(e.relativePath), std::string(e.hash), std::string(e.modifiedAt),
                   std::string(e.storageKey), e.size});
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// The same entries as the JSON library reads them; nothing when it refuses.
std::optional<std::vector<ReadEntry>> libraryRead(std::string_view entries) {
  try {
    // The brackets turn the bare run of entries into a JSON array; an empty text becomes `[]` and
    // gives an empty list, which is what the scanner must give for it too.
    const Json list = Json::parse("[" + std::string(entries) + "]");
    std::vector<ReadEntry> out;
    for (const Json& e : list) {
      out.push_back({e.at("path").get<std::string>(), e.at("relative_path").get<std::string>(),
                     e.at("hash").get<std::string>(), e.at("modified_at").get<std::string>(),
                     e.at("storage_key").get<std::string>(), e.at("size").get<std::int64_t>()});
    }
    return out;
  } catch (const std::exception&) {
    // A parse error and an error while taking a field out both end here, so a caller sees only
    // that the text was not readable.
    return std::nullopt;
  }
}

// The path goes in raw, with its own quotes, so a case can hold escapes or broken bytes exactly as
// written. It fills both path fields, so both are put through the same decoding. The size is text
// for the same reason: `012`, `1e3` or a quoted number can stand where the digits go.
std::string entryWithPath(const std::string& quotedPath, const std::string& size = "12") {
  return R"({"path":)" + quotedPath + R"(,"relative_path":)" + quotedPath + R"(,"hash":"ab","size":)" + size +
         R"(,"modified_at":"2026-01-02T03:04:05.678","storage_key":"ab"})";
}

// `accepted` says whether the scanner takes a text, not whether it is valid JSON: `-1`, `1.0`, a
// space between entries or keys in another order are fine JSON but not the compact form. The digit
// limit is a matter of form too: 1234567890123456789 would fit a 64-bit integer, yet with nineteen
// digits it is refused, while eighteen nines are read.
TEST(CompactManifestScanTest, ReadsWhatTheJsonLibraryReadsAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string entries;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", entryWithPath(R"("C:/data/a.txt")"), true},
      {"two entries", entryWithPath(R"("a")") + "," + entryWithPath(R"("b")"), true},
      {"no entries", "", true},
      {"UTF-8 of two, three and four bytes", entryWithPath("\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""), true},
      {"every short escape", entryWithPath(R"("q\" b\\ s\/ \b\f\n\r\t")"), true},
      {"unicode escapes", entryWithPath(R"("\u00e9\u4E2D\ud83d\ude00\u0000")"), true},
      {"entry seam inside a text", entryWithPath(R"("x},{\"path\":y")"), true},
      {"zero size", entryWithPath(R"("a")", "0"), true},
      {"eighteen digits", entryWithPath(R"("a")", "999999999999999999"), true},
      {"raw control byte", entryWithPath("\"a\x01\""), false},
      {"overlong UTF-8", entryWithPath("\"\xC0\xAF\""), false},
      {"UTF-8 surrogate", entryWithPath("\"\xED\xA0\x80\""), false},
      {"above U+10FFFF", entryWithPath("\"\xF4\x90\x80\x80\""), false},
      {"cut UTF-8", entryWithPath("\"\xE2\x82\""), false},
      {"lone high surrogate", entryWithPath(R"("\ud800x")"), false},
      {"lone low surrogate", entryWithPath(R"("\udc00")"), false},
      {"unknown escape", entryWithPath(R"("\x")"), false},
      {"leading zero", entryWithPath(R"("a")", "012"), false},
      {"fraction", entryWithPath(R"("a")", "1.0"), false},
      {"exponent", entryWithPath(R"("a")", "1e3"), false},
      {"negative", entryWithPath(R"("a")", "-1"), false},
      {"nineteen digits", entryWithPath(R"("a")", "1234567890123456789"), false},
      {"size as text", entryWithPath(R"("a")", R"("12")"), false},
      {"a space", entryWithPath(R"("a")") + ", " + entryWithPath(R"("b")"), false},
      {"keys in another order",
       R"({"relative_path":"a","path":"a","hash":"ab","size":1,"modified_at":"2026-01-02T03:04:05","storage_key":"ab"})",
       false},
      {"one more key",
       R"({"path":"a","relative_path":"a","hash":"ab","size":1,"modified_at":"2026-01-02T03:04:05","storage_key":"ab","x":1})",
       false},
      {"trailing comma", entryWithPath(R"("a")") + ",", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scanned = scanAll(c.entries);
    EXPECT_EQ(scanned.has_value(), c.accepted);
    if (scanned) {
      const auto library = libraryRead(c.entries);
      ASSERT_TRUE(library.has_value());
      EXPECT_EQ(*scanned, *library);
    }
  }
}

// Each entry's size is its index, so the sizes read back show order, loss and repetition. Every
// third path holds `},{\"path\":`, whose backslash after the brace keeps it from matching the real
// seam `},{"path":`; a cut there would leave two runs that do not scan.
TEST(CompactManifestScanTest, RunsCutAtEntrySeamsReadAsTheWholeList) {
  std::string entries;
  for (int i = 0; i < 40; ++i) {
    if (i) entries += ",";
    // Some paths hold the seam between entries, escaped as any text holds it.
    const std::string path = i % 3 == 0 ? R"("d/},{\"path\":)" + std::to_string(i) + "\"" : "\"d/f" + std::to_string(i) + "\"";
    entries += entryWithPath(path, std::to_string(i));
  }
  const auto whole = scanAll(entries);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 40u);
  for (std::size_t pieces = 1; pieces <= 12; ++pieces) {
    SCOPED_TRACE(pieces);
    const std::vector<std::string_view> runs = cutCompactEntries(entries, pieces);
    ASSERT_FALSE(runs.empty());
    // Fewer runs than asked for are allowed, more are not.
    EXPECT_LE(runs.size(), pieces);
    std::string joined;
    std::vector<ReadEntry> read;
    for (std::string_view run : runs) {
      // The comma between two runs belongs to neither of them, so putting one back between
      // neighbours must give the original text byte for byte.
      if (!joined.empty()) joined += ",";
      joined += run;
      const auto part = scanAll(run);
      ASSERT_TRUE(part.has_value());
      read.insert(read.end(), part->begin(), part->end());
    }
    EXPECT_EQ(joined, entries);
    EXPECT_EQ(read, *whole);

    // The function type is spelled out because the record type cannot be deduced from a bare
    // lambda.
    std::function<std::optional<std::int64_t>(const CompactManifestEntry&)> size =
        [](const CompactManifestEntry& e) { return std::optional<std::int64_t>(e.size); };
    // A least run of 1 byte makes the reader ask for `pieces` runs. With the default of 4 MiB this
    // text of a few kilobytes would come out as 0 runs, be raised to 1, and never reach the
    // threads.
    const auto sizes = readCompactEntries(entries, pieces, size, 1);
    ASSERT_TRUE(sizes.has_value());
    ASSERT_EQ(sizes->size(), 40u);
    for (std::int64_t i = 0; i < 40; ++i) EXPECT_EQ((*sizes)[static_cast<std::size_t>(i)], i);
    // One refused entry refuses the whole list, whichever run holds it.
    std::function<std::optional<std::int64_t>(const CompactManifestEntry&)> refuse37 =
        [](const CompactManifestEntry& e) { return e.size == 37 ? std::nullopt : std::optional<std::int64_t>(e.size); };
    EXPECT_FALSE(readCompactEntries(entries, pieces, refuse37, 1).has_value());
  }
}

TEST(CompactManifestScanTest, SplitsOnlyAtTheSeamsTheBackupWrites) {
  // The set's name holds `\"files\":[` in escaped form. The cut must pass over it and fall at the
  // real key, which follows a comma and an unescaped quote.
  const std::string head = R"({"version":1,"backup_set_name":"a \"files\":[ b","files":[)";
  const std::string manifestText = head + entryWithPath(R"("a")") + "]}";
  auto manifest = splitCompactManifest(manifestText);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->head, head);
  EXPECT_EQ(manifest->entries, entryWithPath(R"("a")"));
  EXPECT_TRUE(splitCompactManifest(R"({"v":1,"files":[]})").has_value());
  EXPECT_FALSE(splitCompactManifest(R"({"v":1,"files":[] })").has_value());
  EXPECT_FALSE(splitCompactManifest(R"({"v":1,"files" :[]})").has_value());
  EXPECT_FALSE(splitCompactManifest(R"({"files":[]})").has_value());  // no seam before the key

  const std::string envelopeHead = R"({"encryption_version":2,"manifest_body_encryption":"v1","encrypted_body":")";
  // The split looks only at which bytes the body holds, not at whether they decode: `+/==` leaves
  // nonzero spare bits under its padding, as `AB==` does in the lists of bad bodies below, yet it
  // is split off here.
  const std::string envelopeText = envelopeHead + "QUJD+/==" + "\"}";
  auto envelope = splitCompactEnvelope(envelopeText);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->head, envelopeHead);
  EXPECT_EQ(envelope->body, "QUJD+/==");
  EXPECT_TRUE(splitCompactEnvelope(envelopeHead + "\"}").has_value());
  EXPECT_FALSE(splitCompactEnvelope(envelopeHead + "QU\\nJD\"}").has_value());
  EXPECT_FALSE(splitCompactEnvelope(envelopeHead + "QUJD\" }").has_value());
  // The text ends in `"}` but the quotes around the key's name are escaped, so it is part of a
  // value and there is no seam to cut at.
  EXPECT_FALSE(splitCompactEnvelope(R"({"a":"encrypted_body\":\"QUJD"})").has_value());
}

TEST(CompactManifestScanTest, LocalTimesReadAsParseIsoStringReadsThem) {
  // Zones with changes of offset (an hour, and half an hour on Lord Howe),
  // restored afterwards. Each zone's times are read by one reader three
  // times over, in order and backwards.
  const char* before = std::getenv("TZ");
  // Copied before the first setenv(), which may invalidate the pointer getenv() gave.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  const std::vector<std::string> texts = {
      "2026-01-02T03:04:05.678", "2026-01-02T03:04:59.1", "2026-01-02T03:04:00", "2026-01-02T03:05:07.123456789",
      "2026-01-02T11:36:05", "2026-01-02T20:08:59.5",
      "2026-03-29T01:59:59.999", "2026-03-29T02:30:00.000",  // the hour that does not exist in Berlin
      "2026-03-29T02:30:41.000", "2026-03-29T03:00:00.000", "2026-10-25T01:59:59.5",
      "2026-10-25T02:00:00", "2026-10-25T02:30:10.000",  // the hour that is there twice in Berlin
      "2026-10-25T02:59:59.999999", "2026-10-25T03:00:00", "2026-04-05T01:45:00.25",
      "2026-04-05T01:30:00", "2026-04-05T02:00:30",  // the half hour there twice on Lord Howe
      "2026-10-04T02:15:00", "2026-10-04T02:30:00",  // the half hour missing on Lord Howe
      "2026-07-01T12:00:00.500", "2026-07-01T12:00:60.000", "2026-07-01T12:00:00Z", "2026-07-01T12:00:00+02:00",
      "2026-07-01 12:00:00", "2026-07-01T12:00:00.", "2026-07-01T12:00:00.5x", "2026-7-01T12:00:00",
      "1969-12-31T23:59:59.250", "1901-05-01T00:00:00", "2100-02-28T23:59:30", "not a time",
      // Days read whole beside days with a change, a date that is no day and an hour past the last.
      "2026-03-28T23:59:59.5", "2026-03-30T00:00:00", "2026-10-24T12:00:00", "2026-10-26T00:00:01",
      "2026-04-04T23:59:59", "2026-04-06T00:00:00", "2026-02-30T10:00:00", "2026-07-01T24:00:00"};
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // One reader serves all three rounds of a zone, so the day and minute it keeps from one text
    // are there when the next is read. A new one is made for each zone, as kept instants hold only
    // for the zone they were converted in.
    LocalTimeReader reader;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[round == 1 ? texts.size() - 1 - i : i];
        SCOPED_TRACE(std::string(zone) + " " + text);
        SystemTime expected{};
        SystemTime read{};
        // The expected value is computed right before the reader's, text by text, because in an
        // hour that occurs twice the C library's answer can depend on the conversions made before
        // it.
        const bool expectedOk = parseIsoString(text, expected);
        EXPECT_EQ(reader.read(text, read), expectedOk);
        if (expectedOk) {
          EXPECT_EQ(read, expected);
        }
      }
    }
  }
  // A TZ that was not set is removed again rather than set to an empty text, which the C library
  // treats differently.
  if (saved) ::setenv("TZ", saved->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Decoding over the letters themselves: slices that decode to the start of
// their own letters and then close up must give base64Decode()'s bytes for
// every length and slicing (slices of 1 and 3 groups, uneven last slices),
// and leave a text they do not take exactly as it was.
TEST(CompactManifestScanTest, BodiesDecodeInPlaceAsBase64DecodeDecodesThem) {
  std::mt19937 random(11);
  // The lengths cover each remainder by three, so texts end in two, one or no padding signs: 3 *
  // 4096 + 1 bytes make 4096 full groups and one ending in `==`, and 3 * 4096 + 3 make 4097 full
  // groups.
  for (std::size_t size : {1, 2, 3, 4, 5, 6, 7, 100, 3 * 4096 + 1, 3 * 4096 + 2, 3 * 4096 + 3}) {
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string text = base64Encode(bytes);
    for (std::size_t threads : {1, 3, 4}) {
      for (std::size_t minSlice : {1, 3}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads, slices of " +
                     std::to_string(minSlice));
        Bytes buffer(text.begin(), text.end());
        const std::optional<std::size_t> decoded = decodeCompactBodyInPlace(buffer, threads, minSlice);
        ASSERT_TRUE(decoded.has_value());
        // The buffer keeps the length of the letters; only the first `*decoded` bytes are the
        // result.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*decoded)), bytes);
      }
    }
  }
  // Besides foreign bytes and misplaced padding, this holds `AAA`, which is no whole group, and
  // `AB==`, where B is 000001 and its last four bits belong to no byte but are not zero. The empty
  // text is refused here, though decodeCompactBody() takes it in the next test.
  for (const std::string bad : {"", "AB=C", "A===", "AAA", "AB==", "QU*D", "QUJD\n", "=AAA", "QUJDQ===", "QUJDQUJD=AAA"}) {
    SCOPED_TRACE(bad);
    Bytes buffer(bad.begin(), bad.end());
    EXPECT_FALSE(decodeCompactBodyInPlace(buffer, 4, 1).has_value());
    // An untouched buffer is what lets the caller decode a copy of the same text by the general
    // way.
    EXPECT_EQ(buffer, Bytes(bad.begin(), bad.end()));
  }
}

TEST(CompactManifestScanTest, BodiesDecodeAsBase64DecodeDecodesThem) {
  std::mt19937 random(7);
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 100, 3 * 4096 + 1, 3 * 4096 + 2}) {
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string text = base64Encode(bytes);
    // Size 0 is included, so an empty body must give what base64Decode() gives for it.
    for (std::size_t threads : {1, 4}) EXPECT_EQ(decodeCompactBody(text, threads, 3), base64Decode(text)) << size;
  }
  for (const std::string bad : {"AB=C", "A===", "AAA", "AB==", "QU*D", "QUJD\n", "=AAA", "QUJDQ===", "QUJDQUJD=AAA"}) {
    SCOPED_TRACE(bad);
    std::string expected;
    try {
      base64Decode(bad);
    } catch (const std::exception& e) {
      expected = e.what();
    }
    std::string got;
    try {
      decodeCompactBody(bad, 4, 1);
    } catch (const std::exception& e) {
      got = e.what();
    }
    // An empty message would mean base64Decode() raised nothing, and the comparison after it would
    // then pass without showing any error.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace corvane
