#include "services/catalog/compact_manifest_scan.h"

#include "common/utf8.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "common/base64.h"

namespace corvane {

namespace {

using namespace compact_manifest_seams;

struct Base64Bytes {
  bool allowed[256] = {};
  constexpr Base64Bytes() {
    for (int c = 'A'; c <= 'Z'; ++c) allowed[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) allowed[c] = true;
    for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
    allowed[static_cast<int>('+')] = allowed[static_cast<int>('/')] = allowed[static_cast<int>('=')] = true;
  }
};
constexpr Base64Bytes kBase64Bytes;

bool allBase64InSlice(std::string_view text) {
  bool ok = true;
  for (char c : text) ok &= kBase64Bytes.allowed[static_cast<unsigned char>(c)];
  return ok;
}

// A large set's manifest body is a hundred megabytes of letters, checked
// before it is decoded: slices of it are checked on several threads.
bool allBase64(std::string_view text) {
  constexpr std::size_t kSlice = 8u << 20;
  const std::size_t slices =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), (text.size() + kSlice - 1) / kSlice);
  if (slices <= 1) return allBase64InSlice(text);
  const std::size_t per = (text.size() + slices - 1) / slices;
  std::vector<char> ok(slices, 0);
  std::vector<std::thread> pool;
  for (std::size_t s = 1; s < slices; ++s) {
    pool.emplace_back([&, s] { ok[s] = allBase64InSlice(text.substr(std::min(text.size(), s * per), per)); });
  }
  ok[0] = allBase64InSlice(text.substr(0, per));
  for (auto& t : pool) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char good) { return good != 0; });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over one run of entries. Every read either consumes exactly what
// it expects or fails; nothing is skipped.
class EntryScanner {
 public:
  explicit EntryScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() const { return p_ == end_; }

  bool literal(std::string_view expected) {
    if (static_cast<std::size_t>(end_ - p_) < expected.size()) return false;
    if (std::memcmp(p_, expected.data(), expected.size()) != 0) return false;
    p_ += expected.size();
    return true;
  }

  // A JSON string as the JSON library reads it (UTF-8 checked, escapes
  // decoded into `scratch`); fails on anything the library would refuse and
  // on nothing it would accept that this cannot decode.
  bool string(std::string_view& out, std::string& scratch) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    bool escaped = false;
    while (true) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        if (!escaped) scratch.assign(start, p_);
        escaped = true;
        if (!escape(scratch)) return false;
        continue;
      }
      if (c < 0x20) return false;
      const char* from = p_;
      if (c < 0x80) {
        ++p_;
      } else if (!utf8Sequence()) {
        return false;
      }
      if (escaped) scratch.append(from, p_);
    }
    out = escaped ? std::string_view(scratch) : std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // 0 or a non-zero digit and up to 17 more: what the library reads as an
  // unsigned integer that fits a signed one.
  bool integer(std::int64_t& out) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      out = 0;
      return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E' && (*p_ < '0' || *p_ > '9'));
    }
    std::int64_t value = 0;
    int digits = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (++digits > 18) return false;
      value = value * 10 + (*p_ - '0');
      ++p_;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = value;
    return true;
  }

 private:
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hexValue(p_[i]);
      if (v < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, cp);
    return true;
  }

  bool continuation(std::size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) const {
    if (static_cast<std::size_t>(end_ - p_) <= at) return false;
    const auto c = static_cast<unsigned char>(p_[at]);
    return c >= low && c <= high;
  }

  // One multi-byte UTF-8 sequence, as RFC 3629 allows it (no overlong forms,
  // no surrogates, nothing above U+10FFFF).
  bool utf8Sequence() {
    const auto c = static_cast<unsigned char>(*p_);
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = continuation(1) ? 2 : 0;
    } else if (c == 0xE0) {
      length = continuation(1, 0xA0) && continuation(2) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      length = continuation(1) && continuation(2) ? 3 : 0;
    } else if (c == 0xED) {
      length = continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
    } else if (c == 0xF0) {
      length = continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      length = continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    } else if (c == 0xF4) {
      length = continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
    }
    p_ += length;
    return length != 0;
  }

  const char* p_;
  const char* end_;
};

bool digitsAt(std::string_view text, std::initializer_list<std::size_t> at) {
  for (std::size_t i : at) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

constexpr std::uint8_t base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
  return c == '+' ? 62 : 63;
}

struct Base64Table {
  std::uint8_t value[256] = {};
  constexpr Base64Table() {
    for (int c = 0; c < 256; ++c) value[c] = base64Value(static_cast<char>(c));
  }
};
constexpr Base64Table kBase64Table;

// Groups of four letters without padding into three bytes each.
void decodeGroups(std::string_view text, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4, out += 3) {
    const std::uint32_t v = std::uint32_t(kBase64Table.value[in[i]]) << 18 |
                            std::uint32_t(kBase64Table.value[in[i + 1]]) << 12 |
                            std::uint32_t(kBase64Table.value[in[i + 2]]) << 6 | kBase64Table.value[in[i + 3]];
    out[0] = std::uint8_t(v >> 16);
    out[1] = std::uint8_t(v >> 8 & 0xFF);
    out[2] = std::uint8_t(v & 0xFF);
  }
}

// Each letter's six bits; 0x40 for any byte that is not a letter ('=' included).
struct LetterTable {
  std::uint8_t value[256] = {};
  constexpr LetterTable() {
    for (int c = 0; c < 256; ++c) value[c] = kBase64Bytes.allowed[c] && c != '=' ? base64Value(static_cast<char>(c)) : 0x40;
  }
};
constexpr LetterTable kLetterTable;

}  // namespace

bool decodeBase64Letters(std::string_view letters, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(letters.data());
  std::uint8_t refused = 0;
  for (std::size_t i = 0; i + 4 <= letters.size(); i += 4, out += 3) {
    const std::uint8_t a = kLetterTable.value[in[i]];
    const std::uint8_t b = kLetterTable.value[in[i + 1]];
    const std::uint8_t c = kLetterTable.value[in[i + 2]];
    const std::uint8_t d = kLetterTable.value[in[i + 3]];
    refused |= a | b | c | d;
    const std::uint32_t v = std::uint32_t(a & 0x3F) << 18 | std::uint32_t(b & 0x3F) << 12 | std::uint32_t(c & 0x3F) << 6 |
                            (d & 0x3F);
    out[0] = std::uint8_t(v >> 16);
    out[1] = std::uint8_t(v >> 8 & 0xFF);
    out[2] = std::uint8_t(v & 0xFF);
  }
  return letters.size() % 4 == 0 && (refused & 0x40) == 0;
}

std::size_t lastCompactEntrySeam(std::string_view entries) { return entries.rfind(kEntrySeam); }

namespace {

// The local fields of `secs` and its offset, as localtime_r() gives them.
bool localAt(std::int64_t secs, std::tm& tm) {
  const std::time_t t = static_cast<std::time_t>(secs);
  return localtime_r(&t, &tm) != nullptr;
}

bool isAt(const std::tm& tm, int year, int month, int day, int hour, int minute, int second) {
  return tm.tm_year == year - 1900 && tm.tm_mon == month - 1 && tm.tm_mday == day && tm.tm_hour == hour &&
         tm.tm_min == minute && tm.tm_sec == second;
}

// The instant local day year-month-day starts at, when the zone keeps one
// offset from its first second to its last; false for a day with a zone
// change, a date that is no day, or a conversion that fails.
bool regularDayStart(int year, int month, int day, SystemTime& start) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return false;
  const std::int64_t midnightAsUtc =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::sys_days(date).time_since_epoch()).count();
  std::tm tm{};
  // The offset near the day, then both ends of the day under it.
  if (!localAt(midnightAsUtc, tm)) return false;
  const long offset = tm.tm_gmtoff;
  const std::int64_t first = midnightAsUtc - offset;
  if (!localAt(first, tm) || tm.tm_gmtoff != offset || !isAt(tm, year, month, day, 0, 0, 0)) return false;
  if (!localAt(first + 86399, tm) || tm.tm_gmtoff != offset || !isAt(tm, year, month, day, 23, 59, 59)) return false;
  start = SystemTime(std::chrono::seconds(first));
  return true;
}

}  // namespace

bool LocalTimeReader::read(std::string_view text, SystemTime& out) {
  const bool strict = text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
                      text[16] == ':' && digitsAt(text, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18});
  std::int64_t micros = 0;
  bool plain = strict;
  if (plain && text.size() > 19) {
    // A fraction, read as parseIsoString() reads it: six digits at most count.
    plain = text[19] == '.' && text.size() > 20;
    int digits = 0;
    for (std::size_t i = 20; plain && i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') plain = false;
      if (digits < 6) micros = micros * 10 + (text[i] - '0');
      ++digits;
    }
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  const int second = plain ? (text[17] - '0') * 10 + (text[18] - '0') : 60;
  if (!plain || second > 59) return parseIsoString(std::string(text), out);
  const auto number = [&](std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  if (hour <= 23 && minute <= 59) {
    if (!haveDay_ || std::memcmp(day_, text.data(), sizeof day_) != 0) {
      std::memcpy(day_, text.data(), sizeof day_);
      haveDay_ = true;
      dayRegular_ = regularDayStart(number(0, 4), number(5, 2), number(8, 2), dayStart_);
    }
    if (dayRegular_) {
      // A minute met after this one is converted again where the list
      // comes to it.
      have_ = false;
      out = dayStart_ + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second) +
            std::chrono::microseconds(micros);
      return true;
    }
  }
  if (!have_ || std::memcmp(minute_, text.data(), sizeof minute_) != 0) {
    // The instant of a second of this minute exactly as parseIsoString()
    // finds it for the same digits, without putting a text together for it.
    const auto local = [&](int secondOfMinute) {
      std::tm tm{};
      tm.tm_year = number(0, 4) - 1900;
      tm.tm_mon = number(5, 2) - 1;
      tm.tm_mday = number(8, 2);
      tm.tm_hour = hour;
      tm.tm_min = minute;
      tm.tm_sec = secondOfMinute;
      tm.tm_isdst = -1;
      return SystemTime(std::chrono::seconds(std::mktime(&tm)));
    };
    const SystemTime first = local(0);
    const SystemTime last = local(59);
    std::memcpy(minute_, text.data(), sizeof minute_);
    have_ = true;
    regular_ = last - first == std::chrono::seconds(59);
    minuteStart_ = first;
  }
  if (!regular_) return parseIsoString(std::string(text), out);
  out = minuteStart_ + std::chrono::seconds(second) + std::chrono::microseconds(micros);
  return true;
}

namespace {

// True when `base64` is whole groups of letters with padding at most in its
// last group, the form the sliced decoders take; anything else goes through
// base64Decode() for its exact result or error.
bool slicedForm(std::string_view base64) {
  const std::size_t padAt = base64.find('=');
  return base64.size() % 4 == 0 && base64.size() >= 4 && allBase64(base64) &&
         (padAt == std::string_view::npos || padAt >= base64.size() - 2) &&
         (padAt != base64.size() - 2 || base64.back() == '=');
}

}  // namespace

std::optional<std::size_t> decodeCompactBodyInPlace(std::span<std::uint8_t> text, std::size_t threads,
                                                    std::size_t minSliceGroups) {
  const std::string_view base64(reinterpret_cast<const char*>(text.data()), text.size());
  if (!slicedForm(base64)) return std::nullopt;
  Bytes tail;
  try {
    tail = base64Decode(base64.substr(base64.size() - 4));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::size_t groups = base64.size() / 4 - 1;
  const std::size_t slices = std::max<std::size_t>(1, std::min(threads, groups / std::max<std::size_t>(1, minSliceGroups)));
  const std::size_t perSlice = (groups + slices - 1) / slices;
  // Each slice decodes to the start of its own letters: a group's three
  // bytes land at or before the four letters it was read from and before
  // every letter still unread, so no slice writes over letters another reads.
  auto decodeSlice = [&](std::size_t from, std::size_t count) {
    decodeGroups(base64.substr(from * 4, count * 4), text.data() + from * 4);
  };
  std::vector<std::thread> pool;
  for (std::size_t s = 1; s < slices; ++s) {
    const std::size_t from = s * perSlice;
    if (from >= groups) break;
    pool.emplace_back(decodeSlice, from, std::min(perSlice, groups - from));
  }
  decodeSlice(0, std::min(perSlice, groups));
  for (auto& t : pool) t.join();
  // Then the slices close up in order: each moves down to where its bytes
  // belong, which ends before the next slice's bytes begin.
  for (std::size_t from = perSlice; from < groups; from += perSlice) {
    std::memmove(text.data() + from * 3, text.data() + from * 4, std::min(perSlice, groups - from) * 3);
  }
  std::copy(tail.begin(), tail.end(), text.begin() + static_cast<std::ptrdiff_t>(groups * 3));
  return groups * 3 + tail.size();
}

Bytes decodeCompactBody(std::string_view base64, std::size_t threads, std::size_t minSliceGroups) {
  // Padding only in the last group: everything before it decodes in slices.
  if (!slicedForm(base64)) return base64Decode(base64);
  const std::string_view last = base64.substr(base64.size() - 4);
  Bytes tail;
  try {
    tail = base64Decode(last);
  } catch (const std::exception&) {
    return base64Decode(base64);  // its error names the offset in the whole text
  }
  const std::size_t groups = base64.size() / 4 - 1;
  Bytes out(groups * 3 + tail.size());
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(groups * 3));
  const std::size_t slices = std::max<std::size_t>(1, std::min(threads, groups / std::max<std::size_t>(1, minSliceGroups)));
  const std::size_t perSlice = (groups + slices - 1) / slices;
  std::vector<std::thread> pool;
  for (std::size_t s = 1; s < slices; ++s) {
    const std::size_t from = s * perSlice;
    if (from >= groups) break;
    const std::size_t count = std::min(perSlice, groups - from);
    pool.emplace_back([&, from, count] { decodeGroups(base64.substr(from * 4, count * 4), out.data() + from * 3); });
  }
  decodeGroups(base64.substr(0, std::min(perSlice, groups) * 4), out.data());
  for (auto& t : pool) t.join();
  return out;
}

std::optional<CompactManifestText> splitCompactManifest(std::string_view text) {
  if (text.size() < kManifestTail.size() || !text.ends_with(kManifestTail)) return std::nullopt;
  const std::size_t seam = text.find(kFilesSeam);
  if (seam == std::string_view::npos) return std::nullopt;
  const std::size_t entriesAt = seam + kFilesSeam.size();
  if (entriesAt > text.size() - kManifestTail.size()) return std::nullopt;
  return CompactManifestText{text.substr(0, entriesAt),
                             text.substr(entriesAt, text.size() - kManifestTail.size() - entriesAt)};
}

std::optional<CompactEnvelopeText> splitCompactEnvelope(std::string_view text) {
  if (!text.ends_with(kEnvelopeTail)) return std::nullopt;
  // The body holds no quote: the one before it ends the seam.
  const std::size_t tailAt = text.size() - kEnvelopeTail.size();
  const void* quote = tailAt == 0 ? nullptr : ::memrchr(text.data(), '"', tailAt);
  if (!quote) return std::nullopt;
  const std::size_t bodyAt = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data()) + 1;
  if (bodyAt < kBodySeam.size() || text.substr(bodyAt - kBodySeam.size(), kBodySeam.size()) != kBodySeam) {
    return std::nullopt;
  }
  const std::string_view body = text.substr(bodyAt, tailAt - bodyAt);
  if (!allBase64(body)) return std::nullopt;
  return CompactEnvelopeText{text.substr(0, bodyAt), body};
}

bool scanCompactEntries(std::string_view entries, const std::function<bool(const CompactManifestEntry&)>& visit) {
  EntryScanner in(entries);
  std::string scratch[5];
  CompactManifestEntry entry;
  bool first = true;
  while (!in.atEnd()) {
    if (!first && !in.literal(",")) return false;
    first = false;
    if (!in.literal("{\"path\":") || !in.string(entry.path, scratch[0]) ||
        !in.literal(",\"relative_path\":") || !in.string(entry.relativePath, scratch[1]) ||
        !in.literal(",\"hash\":") || !in.string(entry.hash, scratch[2]) || !in.literal(",\"size\":") ||
        !in.integer(entry.size) || !in.literal(",\"modified_at\":") || !in.string(entry.modifiedAt, scratch[3]) ||
        !in.literal(",\"storage_key\":") || !in.string(entry.storageKey, scratch[4])) {
      return false;
    }
    // "mode" follows in entries written since it was added; older ones end here.
    entry.mode.reset();
    if (std::int64_t mode = 0; in.literal(",\"mode\":")) {
      if (!in.integer(mode)) return false;
      entry.mode = mode;
    }
    if (!in.literal("}")) return false;
    if (!visit(entry)) return false;
  }
  return true;
}

std::vector<std::string_view> cutCompactEntries(std::string_view entries, std::size_t pieces) {
  std::vector<std::string_view> runs;
  if (entries.empty()) return runs;
  const std::size_t step = entries.size() / std::max<std::size_t>(1, pieces);
  std::size_t start = 0;
  while (start < entries.size()) {
    std::size_t cut = std::string_view::npos;
    if (runs.size() + 1 < pieces) {
      const std::size_t from = std::max(start, start + step);
      if (from < entries.size()) cut = entries.find(kEntrySeam, from);
    }
    if (cut == std::string_view::npos) {
      runs.push_back(entries.substr(start));
      break;
    }
    // The run ends with its entry's '}'; the next begins at the next '{'.
    runs.push_back(entries.substr(start, cut + 1 - start));
    start = cut + 2;
  }
  return runs;
}

}  // namespace corvane
