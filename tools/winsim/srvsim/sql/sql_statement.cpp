/*
 * Turns a T-SQL batch into typed statement values and gives each a short shape name. parseSqlBatch
 * tokenizes the whole text, cuts the tokens at ";" and gives each non-empty range to its own
 * Parser; parseOne then picks a branch by the leading words. The longer SELECTs are compared token
 * by token with constant texts, while BACKUP and RESTORE are read word by word and hand their WITH
 * list to Parser::options. A range must be used up exactly; otherwise a SqlError is raised and no
 * statement of the batch is returned.
 */
#include "sql/sql_statement.h"

#include <cstdlib>

namespace srvsim {

namespace {

// These texts are matched as tokens, not characters, so spacing and the letter case of words may
// differ, but a changed number, literal or order is refused. $NSTR marks a slot and survives
// tokenizing as one word because "$" is a word character.
constexpr const char* kListDatabases =
    "SELECT CONVERT(varchar(512), CAST(name AS varbinary(256)), 2) FROM sys.databases "
    "WHERE database_id > 4 AND state_desc = 'ONLINE' ORDER BY name";
constexpr const char* kRecoveryModel = "SELECT recovery_model_desc FROM sys.databases WHERE name = $NSTR";
constexpr const char* kState = "SELECT state_desc FROM sys.databases WHERE name = $NSTR";
constexpr const char* kHistory =
    "SELECT bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, bs.database_backup_lsn, "
    "bs.differential_base_lsn, bs.is_copy_only, CONVERT(varchar(23), bs.backup_finish_date, 126), bs.time_zone, "
    "bs.first_recovery_fork_guid, bs.last_recovery_fork_guid, bs.fork_point_lsn "
    "FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id "
    "WHERE mf.physical_device_name = $NSTR";

// A cursor over the tokens [begin, end) of one statement. It keeps a reference to the token
// vector, so the vector must outlive it. Checks look before they advance: on failure pos_ still
// points at the offending token, which is what nearText reports.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, std::size_t begin, std::size_t end)
      : tokens_(tokens), pos_(begin), end_(end) {}

  // Past the range this yields a token of kind end, not the ";" that follows in the vector, so no
  // check can match beyond the statement.
  const Token& peek() const { return pos_ < end_ ? tokens_[pos_] : endToken(); }
  bool atEnd() const { return pos_ >= end_; }
  const Token& next() {
    const Token& t = peek();
    if (pos_ < end_) ++pos_;
    return t;
  }
  bool isWord(const char* word) const { return peek().kind == TokenKind::word && equalsIgnoreCase(peek().text, word); }
  void expectWord(const char* word) {
    if (!isWord(word)) fail();
    ++pos_;
  }
  // The kind is tested first because the end token has empty text; text[0] is read only for
  // punctuation.
  void expectPunct(char c) {
    if (peek().kind != TokenKind::punct || peek().text[0] != c) fail();
    ++pos_;
  }
  std::string identifier() {
    const Token& t = peek();
    if (t.kind != TokenKind::bracketed && t.kind != TokenKind::word) fail();
    ++pos_;
    return t.text;
  }
  std::string nationalString() {
    const Token& t = peek();
    if (t.kind != TokenKind::string) fail();
    ++pos_;
    return t.text;
  }
  [[noreturn]] void fail() const { throw syntaxErrorNear(nearText()); }
  // For "BACKUP DATABASE [x] TO" the range is used up when DISK is expected, so the error names
  // TO.
  std::string nearText() const {
    if (pos_ < end_) return tokens_[pos_].source;
    // Ran out: the server names the last token it read.
    return end_ > 0 && end_ - 1 < tokens_.size() ? tokens_[end_ - 1].source : "";
  }
  std::size_t pos() const { return pos_; }
  void setPos(std::size_t p) { pos_ = p; }

  // Matches a fixed statement text whose slots are $NSTR (a string literal);
  // returns the slot values, or raises near the first difference.
  std::vector<std::string> matchShape(const std::string& shape) {
    const std::vector<Token> pattern = tokenizeSql(shape);
    std::vector<std::string> slots;
    for (const Token& p : pattern) {
      if (p.kind == TokenKind::end) break;
      const Token& t = peek();
      // The slot test comes before the general comparison, since $NSTR is itself a word and would
      // otherwise have to stand literally in the statement.
      if (p.kind == TokenKind::word && p.text == "$NSTR") {
        slots.push_back(nationalString());
        continue;
      }
      bool same = t.kind == p.kind;
      if (same && p.kind == TokenKind::word) same = equalsIgnoreCase(t.text, p.text);
      // The N prefix counts for fixed literals: N'ONLINE' does not match 'ONLINE'. Their text is
      // compared with case, unlike words.
      if (same && p.kind == TokenKind::string) same = t.text == p.text && t.national == p.national;
      if (same && (p.kind == TokenKind::number || p.kind == TokenKind::punct)) same = t.text == p.text;
      if (!same) fail();
      ++pos_;
    }
    // Tokens left over after the pattern, such as OR 1 = 1, are not looked at here; the atEnd test
    // in parseSqlBatch catches them.
    return slots;
  }

  // backup and log tell which statement the list belongs to, and so which options it may hold.
  // Without a WITH the defaults are returned. Repeated options are accepted: flags stay set, the
  // last STATS or STOPAT wins, and MOVE pairs accumulate in order.
  SqlOptions options(bool backup, bool log) {
    SqlOptions o;
    if (atEnd()) return o;
    expectWord("WITH");
    for (;;) {
      const Token& t = peek();
      if (t.kind != TokenKind::word) fail();
      const std::string& w = t.text;
      // Refuses before advancing, so the error names the option itself: BACKUP LOG with
      // DIFFERENTIAL fails near DIFFERENTIAL.
      auto take = [&](bool allowed) {
        if (!allowed) fail();
        ++pos_;
      };
      if (equalsIgnoreCase(w, "FORMAT")) {
        take(backup);
        o.format = true;
      } else if (equalsIgnoreCase(w, "INIT")) {
        take(backup);
        o.init = true;
      } else if (equalsIgnoreCase(w, "DIFFERENTIAL")) {
        take(backup && !log);
        o.differential = true;
      } else if (equalsIgnoreCase(w, "COMPRESSION")) {
        take(backup);
        o.compression = true;
      } else if (equalsIgnoreCase(w, "CHECKSUM")) {
        take(true);
        o.checksum = true;
      } else if (equalsIgnoreCase(w, "COPY_ONLY")) {
        take(backup);
        o.copyOnly = true;
      } else if (equalsIgnoreCase(w, "STATS")) {
        take(true);
        // A bare STATS means 10; STATS = 5 replaces that with 5.
        o.stats = 10;
        if (peek().kind == TokenKind::punct && peek().text == "=") {
          ++pos_;
          if (peek().kind != TokenKind::number) fail();
          o.stats = std::atoi(next().text.c_str());
        }
      } else if (equalsIgnoreCase(w, "RECOVERY")) {
        take(!backup);
        o.recovery = true;
      } else if (equalsIgnoreCase(w, "NORECOVERY")) {
        take(!backup);
        o.norecovery = true;
      } else if (equalsIgnoreCase(w, "REPLACE")) {
        take(!backup && !log);
        o.replace = true;
      } else if (equalsIgnoreCase(w, "MOVE")) {
        take(!backup && !log);
        std::string logical = nationalString();
        expectWord("TO");
        std::string physical = nationalString();
        o.moves.emplace_back(std::move(logical), std::move(physical));
      } else if (equalsIgnoreCase(w, "STOPAT")) {
        take(!backup);
        expectPunct('=');
        if (peek().kind != TokenKind::string) fail();
        o.stopAt = next().text;
      } else {
        fail();
      }
      // The list may end only after a complete option. A trailing comma starts another round,
      // which finds no word and fails near ",".
      if (atEnd()) break;
      expectPunct(',');
    }
    return o;
  }

 private:
  static const Token& endToken() {
    static const Token t;
    return t;
  }
  const std::vector<Token>& tokens_;
  std::size_t pos_;
  std::size_t end_;
};

SqlStatement parseOne(Parser& p) {
  if (p.isWord("SET")) {
    p.next();
    p.expectWord("NOCOUNT");
    if (p.isWord("ON")) {
      p.next();
      return SetNocountStmt{true};
    }
    p.expectWord("OFF");
    return SetNocountStmt{false};
  }
  if (p.isWord("SELECT")) {
    // The word after SELECT decides the shape. The start is kept so that setPos can rewind to it,
    // because the patterns begin with SELECT themselves.
    const std::size_t start = p.pos();
    p.next();
    if (p.peek().kind == TokenKind::number && p.peek().text == "1") {
      p.next();
      return SelectOneStmt{};
    }
    if (p.isWord("CONVERT")) {
      p.setPos(start);
      p.matchShape(kListDatabases);
      return ListDatabasesStmt{};
    }
    if (p.isWord("recovery_model_desc")) {
      p.setPos(start);
      return DatabaseColumnStmt{DatabaseColumnStmt::Column::recoveryModel, p.matchShape(kRecoveryModel).at(0)};
    }
    if (p.isWord("state_desc")) {
      p.setPos(start);
      return DatabaseColumnStmt{DatabaseColumnStmt::Column::state, p.matchShape(kState).at(0)};
    }
    if (p.isWord("bs")) {
      p.setPos(start);
      return BackupHistoryStmt{p.matchShape(kHistory).at(0)};
    }
    p.fail();
  }
  if (p.isWord("BACKUP")) {
    p.next();
    BackupStmt b;
    if (p.isWord("LOG")) {
      b.log = true;
    } else if (!p.isWord("DATABASE")) {
      p.fail();
    }
    p.next();
    b.database = p.identifier();
    p.expectWord("TO");
    p.expectWord("DISK");
    p.expectPunct('=');
    b.device = p.nationalString();
    b.options = p.options(true, b.log);
    return b;
  }
  if (p.isWord("RESTORE")) {
    p.next();
    if (p.isWord("FILELISTONLY")) {
      p.next();
      p.expectWord("FROM");
      p.expectWord("DISK");
      p.expectPunct('=');
      FileListStmt f{p.nationalString()};
      if (!p.atEnd()) p.fail();
      return f;
    }
    RestoreStmt r;
    if (p.isWord("LOG")) {
      r.log = true;
    } else if (!p.isWord("DATABASE")) {
      p.fail();
    }
    p.next();
    r.database = p.identifier();
    p.expectWord("FROM");
    p.expectWord("DISK");
    p.expectPunct('=');
    r.device = p.nationalString();
    r.options = p.options(false, r.log);
    return r;
  }
  p.fail();
}

}  // namespace

std::vector<SqlStatement> parseSqlBatch(const std::string& text) {
  const std::vector<Token> tokens = tokenizeSql(text);
  std::vector<SqlStatement> out;
  std::size_t i = 0;
  // tokenizeSql closes its result with an end token, which bounds both this loop and the inner one
  // without an index check.
  while (tokens[i].kind != TokenKind::end) {
    std::size_t j = i;
    while (tokens[j].kind != TokenKind::end && !(tokens[j].kind == TokenKind::punct && tokens[j].text == ";")) ++j;
    // Empty ranges are skipped, so "SELECT 1;;" yields one statement.
    if (j > i) {
      Parser p(tokens, i, j);
      out.push_back(parseOne(p));
      if (!p.atEnd()) p.fail();
    }
    i = tokens[j].kind == TokenKind::end ? j : j + 1;
  }
  return out;
}

std::string statementShapeName(const SqlStatement& statement) {
  // std::visit needs an overload for each type in the variant, so a new statement type does not
  // compile until it is named here.
  struct Namer {
    std::string operator()(const SetNocountStmt&) const { return "set_nocount"; }
    std::string operator()(const SelectOneStmt&) const { return "select_1"; }
    std::string operator()(const ListDatabasesStmt&) const { return "list_databases"; }
    std::string operator()(const DatabaseColumnStmt& s) const {
      return s.column == DatabaseColumnStmt::Column::state ? "database_state" : "recovery_model";
    }
    std::string operator()(const BackupHistoryStmt&) const { return "backup_history"; }
    std::string operator()(const BackupStmt& s) const {
      if (s.log) return "backup_log";
      return s.options.differential ? "backup_differential" : "backup_database";
    }
    std::string operator()(const FileListStmt&) const { return "restore_filelistonly"; }
    std::string operator()(const RestoreStmt& s) const { return s.log ? "restore_log" : "restore_database"; }
  };
  return std::visit(Namer{}, statement);
}

}  // namespace srvsim
