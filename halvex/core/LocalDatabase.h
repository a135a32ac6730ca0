// The program's SQLite connection ("Halvex.db" in the data folder). Library exceptions
// become result codes: 0 success, 1 failure, with the library's text kept as lastError.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace SQLite {
class Database;
class Statement;
} // namespace SQLite

// One prepared statement; empty until LocalDatabase::prepare succeeds. Used by one
// thread at a time (LoginDataStore holds its mutex around each statement).
class LocalStatement
{
public:
    LocalStatement();
    ~LocalStatement();
    LocalStatement(const LocalStatement &) = delete;
    LocalStatement &operator=(const LocalStatement &) = delete;

    bool empty() const { return !statement_; }

private:
    friend class LocalDatabase;
    std::unique_ptr<SQLite::Statement> statement_;
};

class LocalDatabase
{
public:
    // SQLite's read-write, create and full-mutex flags: what the program opens with.
    static constexpr int kDefaultFlags = 0x10006;

    static LocalDatabase &instance();

    // Closes any open connection, then opens path (UTF-8) with the SQLite flags and a
    // busy time-out of 0. With the create flag the file is first made to exist with
    // owner-only permissions, so SQLite never creates it with the umask's.
    // Logs "Open local database ok" or "Open local database failed".
    int open(const std::string &path, int flags = kDefaultFlags);
    // Logs "Close local database ok", drops the connection and clears lastError. 0.
    int close();
    bool isOpen() const;
    // Counts successful opens; lets users of the connection notice a re-open.
    uint64_t openCount() const;

    int exec(const std::string &sql);
    int prepare(LocalStatement &statement, const std::string &sql);
    // 1-based parameter index; 0, or -1 when the statement is empty or the bind failed.
    int bindInt(LocalStatement &statement, int index, int value);
    int bindInt64(LocalStatement &statement, int index, int64_t value);
    int bindText(LocalStatement &statement, int index, const std::string &value);
    // A row is available; false when done, for an empty statement or on an error.
    bool step(LocalStatement &statement);
    // 0-based column; -1 (or empty text) for an empty statement or a failure.
    int columnInt(LocalStatement &statement, int column);
    int64_t columnInt64(LocalStatement &statement, int column);
    std::string columnText(LocalStatement &statement, int column);

    std::string lastError() const;

private:
    LocalDatabase();
    ~LocalDatabase();
    void setError(const std::string &text);

    mutable std::mutex mutex_;
    // guarded by mutex_
    std::unique_ptr<SQLite::Database> db_;
    std::string lastError_;
    uint64_t openCount_ = 0;
};
