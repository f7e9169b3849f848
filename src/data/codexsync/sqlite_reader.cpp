/*
 * Opens a SQLite file read-only and runs prepared queries on it, turning SQLite result codes into
 * util results. Open makes the reader, Prepare makes a statement tied to it, and the caller then
 * binds, steps and reads columns of the current row. Reader and statements share one connection
 * and one context, so a cancellation comes back as the context's own error, whether it is seen
 * before a call or through an interrupt.
 */
#include "data/codexsync/sqlite_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quarvel::data::codexsync {
namespace {
constexpr int kBusyTimeoutMs = 5000;
}

util::Result<std::unique_ptr<SqliteReader>> SqliteReader::Open(const std::string& path,
                                                               const util::ContextPtr& ctx) {
  if (ctx) {
    if (auto err = ctx->Err()) return util::Fail(*err);
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  // A failed open usually still yields a handle, which holds the detailed message and has to be
  // closed. The message is read before the close that frees it. The handle is null when SQLite
  // could not allocate it; the text then comes from the code alone, and closing null does nothing.
  if (rc != SQLITE_OK) {
    util::Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return util::Fail(std::move(err));
  }
  // Keeps result codes at their primary values, so plain comparisons such as rc ==
  // SQLITE_INTERRUPT match.
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::unique_ptr<SqliteReader>(new SqliteReader(db, ctx));
}

SqliteReader::SqliteReader(sqlite3* db, util::ContextPtr ctx) : db_(db), ctx_(std::move(ctx)) {
  // A cancelled context interrupts whatever statement runs; the callback is removed (and waited
  // for) before the connection closes.
  if (ctx_) callback_ = ctx_->OnDone([db] { sqlite3_interrupt(db); });
}

SqliteReader::~SqliteReader() {
  if (ctx_) ctx_->RemoveCallback(callback_);
  sqlite3_close(db_);
}

util::Error SqliteReader::lastError(int rc) const {
  if (rc == SQLITE_INTERRUPT && ctx_) {
    if (auto err = ctx_->Err()) return *err;
  }
  return util::Error(sqlite3_errmsg(db_));
}

std::optional<util::Error> SqliteReader::contextError() const {
  if (!ctx_) return std::nullopt;
  return ctx_->Err();
}

util::Result<std::unique_ptr<SqliteStatement>> SqliteReader::Prepare(std::string_view sql) {
  if (ctx_) {
    if (auto err = ctx_->Err()) return util::Fail(*err);
  }
  sqlite3_stmt* stmt = nullptr;
  // The length goes along because a string_view need not end in a null byte.
  const int rc =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return util::Fail(lastError(rc));
  }
  return std::unique_ptr<SqliteStatement>(new SqliteStatement(*this, stmt));
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

util::Status SqliteStatement::BindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may end before the
  // first step. Parameter indexes start at 1, column indexes at 0.
  const int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return util::Fail(db_.lastError(rc));
  return util::Ok();
}

util::Result<bool> SqliteStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  // An interrupt while no statement of the connection runs is dropped: SQLite clears it when the
  // next statement starts. A cancellation between Prepare and the first step would be lost, and
  // the whole query would run for a caller that has gone; the first step asks the context
  // itself. Once the statement runs, the interrupt of a cancellation reaches every later step.
  if (!stepped_ && (rc == SQLITE_ROW || rc == SQLITE_DONE)) {
    stepped_ = true;
    if (auto err = db_.contextError()) return util::Fail(*err);
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return util::Fail(db_.lastError(rc));
}

util::Error SqliteStatement::columnError(int col, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return util::Error(fmt::format("column index {}, name \"{}\": {}", col, name ? name : "", what));
}

util::Result<int64_t> SqliteStatement::Int(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL:
      return util::Fail(columnError(col, "converting NULL to int64 is unsupported"));
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt_, col);
      // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow. 3.0 gives 3,
      // while 3.5, NaN and the infinities fail.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
      return util::Fail(columnError(col, fmt::format("converting {} to int64: invalid syntax", d)));
    }
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      // Asked after sqlite3_column_text, so the count is that of the UTF-8 text this call
      // produced.
      const int n = sqlite3_column_bytes(stmt_, col);
      std::string_view text(p ? p : "", p ? static_cast<size_t>(n) : 0);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text has to be a number: "12" gives 12, but "12x" stops at the x and fails, as
      // do " 12", "+12" and a value beyond int64.
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return util::Fail(
            columnError(col, fmt::format("converting \"{}\" to int64: invalid syntax", text)));
      }
      return v;
    }
  }
}

util::Result<std::string> SqliteStatement::Text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
    return util::Fail(columnError(col, "converting NULL to string is unsupported"));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", p ? static_cast<size_t>(n) : 0);
}

}  // namespace quarvel::data::codexsync
