/*
 * Judges a tree path in stages: refusals on the whole text, then its encoding and characters, then
 * each component between slashes. The sanitizer is separate and keeps a narrower set, without dot,
 * slash or space.
 */
#include "services/wsb/image_tree_paths.h"

#include "services/backup/utf8_text.h"

namespace corvane {

namespace {

bool allowedAscii(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '{' || c == '}' || c == '(' || c == ')' || c == ' ';
}

}  // namespace

bool isRestorableTreePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos) return false;
  // Comes before the character loop, which lets bytes from 0x80 up pass unexamined.
  if (!isValidUtf8(path)) return false;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) continue;  // part of a well-formed character beyond ASCII
    if (!allowedAscii(c)) return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    // For "x/" the last round starts at the end of the text and gets an empty part, so a trailing
    // slash fails.
    if (part.empty() || part == ".") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string sanitizeForFilename(std::string_view text) {
  std::string out(text);
  // Replaces byte for byte, so the length stays and different texts can meet: "a.b" and "a b" both
  // give "a_b".
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace corvane
