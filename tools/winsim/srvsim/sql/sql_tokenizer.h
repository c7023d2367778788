#pragma once
// The simulated SQL Server's tokenizer: T-SQL text into tokens, the way the
// server's own lexer splits it for the statement shapes the stand-in knows.
//  - words: letters, digits, "_", "@", "#", "$" (keywords in any case);
//  - bracketed identifiers "[...]" with "]]" standing for one "]";
//  - string literals '...' and N'...' with "''" standing for one "'";
//  - numbers (digits only), and the punctuation ; , . = ( ) > < * |.
// A literal or bracket that is never closed is a syntax error near its
// opening text, as the server reports it.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace srvsim {

enum class TokenKind { word, bracketed, string, number, punct, end };

struct Token {
  TokenKind kind = TokenKind::end;
  // Words and numbers as written; bracketed identifiers and strings decoded
  // ("]]" and "''" undone, brackets and quotes removed); punctuation itself.
  std::string text;
  // A string literal written N'...'.
  bool national = false;
  // The token as it stands in the statement (for "Incorrect syntax near").
  std::string source;
};

// "Incorrect syntax near '<near>'." (Msg 102) or another numbered message.
class SqlError : public std::runtime_error {
 public:
  SqlError(int number, int level, int state, const std::string& message)
      : std::runtime_error(message), number(number), level(level), state(state) {}
  int number;
  int level;
  int state;
};

SqlError syntaxErrorNear(const std::string& near);

// The tokens of `text`, ending with one token of kind end. Raises SqlError
// (Msg 102 or 105) for an unclosed literal or identifier, or a character
// outside the language.
std::vector<Token> tokenizeSql(const std::string& text);

// Case-insensitive comparison of ASCII words (SQL keywords and the default
// collation's identifiers).
bool equalsIgnoreCase(const std::string& a, const std::string& b);

}  // namespace srvsim
