/*
 * Splits T-SQL text into tokens in one pass from left to right and builds the errors for text it
 * cannot split. tokenizeSql tries the token forms in a fixed order, remembers where each token
 * starts so its raw spelling can be stored beside the decoded text, and closes with an end token
 * that serves callers as a stop mark. Words are stored as written, so keyword matching is left to
 * equalsIgnoreCase.
 */
#include "sql/sql_tokenizer.h"

#include <cctype>

namespace srvsim {

SqlError syntaxErrorNear(const std::string& near) {
  return SqlError(102, 15, 1, "Incorrect syntax near '" + near + "'.");
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because char may be signed, and tolower is defined only for unsigned
    // char values and EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

namespace {

bool isWordChar(unsigned char c) {
  // Bytes above 0x7F belong to UTF-8 letters, which identifiers may hold.
  return std::isalnum(c) || c == '_' || c == '@' || c == '#' || c == '$' || c >= 0x80;
}

}  // namespace

std::vector<Token> tokenizeSql(const std::string& text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    // A single "-" is not in kPunct, so it falls through to the error at the end of the loop.
    if (c == '-' && i + 1 < n && text[i + 1] == '-') {  // comment to the end of the line
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    const std::size_t start = i;
    // This must come before the word test, or N'abc' would split into the word N and a plain
    // string. Having moved past start is what marks the literal as national below.
    if ((c == 'N' || c == 'n') && i + 1 < n && text[i + 1] == '\'') {
      ++i;
    }
    if (text[i] == '\'') {
      const bool national = i != start;
      std::string value;
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == '\'') {
          // 'O''Brien' gives the text O'Brien, while source keeps both quotes.
          if (i + 1 < n && text[i + 1] == '\'') {
            value += '\'';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) {
        throw SqlError(105, 15, 1, "Unclosed quotation mark after the character string '" + value + "'.");
      }
      tokens.push_back(Token{TokenKind::string, value, national, text.substr(start, i - start)});
      continue;
    }
    if (c == '[') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == ']') {
          if (i + 1 < n && text[i + 1] == ']') {
            value += ']';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) throw SqlError(105, 15, 1, "Unclosed quotation mark after the character string '" + value + "'.");
      tokens.push_back(Token{TokenKind::bracketed, value, false, text.substr(start, i - start)});
      continue;
    }
    if (std::isdigit(c)) {
      while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      // "12ab" raises an error near "12ab" instead of splitting into 12 and ab.
      if (i < n && isWordChar(static_cast<unsigned char>(text[i]))) {
        while (i < n && isWordChar(static_cast<unsigned char>(text[i]))) ++i;
        throw syntaxErrorNear(text.substr(start, i - start));
      }
      const std::string digits = text.substr(start, i - start);
      tokens.push_back(Token{TokenKind::number, digits, false, digits});
      continue;
    }
    if (isWordChar(c)) {
      while (i < n && isWordChar(static_cast<unsigned char>(text[i]))) ++i;
      const std::string word = text.substr(start, i - start);
      tokens.push_back(Token{TokenKind::word, word, false, word});
      continue;
    }
    // Each of these stands alone: 3.5 becomes three tokens and "<>" two.
    static const std::string kPunct = ";,.=()<>*|";
    if (kPunct.find(static_cast<char>(c)) != std::string::npos) {
      ++i;
      tokens.push_back(Token{TokenKind::punct, std::string(1, static_cast<char>(c)), false,
                             std::string(1, static_cast<char>(c))});
      continue;
    }
    throw syntaxErrorNear(std::string(1, static_cast<char>(c)));
  }
  tokens.push_back(Token{TokenKind::end, "", false, ""});
  return tokens;
}

}  // namespace srvsim
