#pragma once
// A read-only SQLite connection and its prepared statements, bound to a caller's context: a
// cancelled context interrupts the statement that runs. The database is opened without write
// access, create or URI names, so another program's live database (and its WAL) stays as it was.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quarvel::data::codexsync {

class SqliteStatement;

class SqliteReader {
 public:
  // Opens an existing database file read-only with a busy timeout; a missing file fails.
  static util::Result<std::unique_ptr<SqliteReader>> Open(const std::string& path,
                                                          const util::ContextPtr& ctx);
  ~SqliteReader();
  SqliteReader(const SqliteReader&) = delete;
  SqliteReader& operator=(const SqliteReader&) = delete;

  util::Result<std::unique_ptr<SqliteStatement>> Prepare(std::string_view sql);
  sqlite3* Handle() const { return db_; }

  // The error of the last failed call: the context's error when it was interrupted by it.
  util::Error lastError(int rc) const;
  // The context's error once it has ended.
  std::optional<util::Error> contextError() const;

 private:
  SqliteReader(sqlite3* db, util::ContextPtr ctx);
  sqlite3* db_;
  util::ContextPtr ctx_;
  uint64_t callback_ = 0;
};

// A prepared statement; it is finalised before its connection is closed (it must not outlive
// the reader).
class SqliteStatement {
 public:
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  util::Status BindText(int index, std::string_view value);
  // Steps to the next row: true with a row, false at the end.
  util::Result<bool> Step();

  // The column's value; fails on NULL or a value that is no whole number.
  util::Result<int64_t> Int(int col) const;
  // The column's text; fails on NULL.
  util::Result<std::string> Text(int col) const;

 private:
  friend class SqliteReader;
  SqliteStatement(SqliteReader& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  util::Error columnError(int col, std::string_view what) const;
  SqliteReader& db_;
  sqlite3_stmt* stmt_;
  bool stepped_ = false;  // a first step has returned a row or the end
};

}  // namespace quarvel::data::codexsync
