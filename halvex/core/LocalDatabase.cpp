/*
 * Wraps one SQLiteCpp connection behind mutex_ and turns its exceptions into result codes, keeping
 * the exception text in lastError_. open replaces the connection and counts each success, so users
 * of the connection can tell that it was re-opened. prepare fills a LocalStatement under the
 * mutex. The bind, step and column calls then work on that statement without the mutex, which they
 * take only through setError to record a failure.
 */
#include "halvex/core/LocalDatabase.h"

#include "halvex/core/os/PrivateFile.h"

#include <QString>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <spdlog/spdlog.h>

#include <exception>

// Defined here, where SQLite::Statement is a complete type, so the unique_ptr member can destroy
// it.
LocalStatement::LocalStatement() = default;
LocalStatement::~LocalStatement() = default;

// Built on the first call (initialisation of a function static is thread-safe) and destroyed at
// process exit.
LocalDatabase &LocalDatabase::instance()
{
    static LocalDatabase database;
    return database;
}

LocalDatabase::LocalDatabase() = default;
LocalDatabase::~LocalDatabase() = default;

// Locks by itself because its callers, the statement methods, run without mutex_.
void LocalDatabase::setError(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = text;
}

// The old connection is dropped before the checks, so any failed open leaves isOpen false. The
// lock is released before each log call, so spdlog never runs under mutex_. Returns 0 or 1.
int LocalDatabase::open(const std::string &path, int flags)
{
    std::unique_lock<std::mutex> lock(mutex_);
    db_.reset();
    if (path.empty()) {
        lastError_ = "empty database path";
        return 1;
    }
    // Only when flags contain OPEN_CREATE. If ensurePrivateFile reports false, SQLite is never
    // reached.
    if ((flags & SQLite::OPEN_CREATE) && !os::ensurePrivateFile(QString::fromStdString(path))) {
        lastError_ = "cannot create the database file with owner-only permissions";
        lock.unlock();
        spdlog::error("Open local database failed");
        return 1;
    }
    try {
        // The third argument is the busy time-out in milliseconds: 0 makes a locked database fail
        // at once instead of waiting.
        db_ = std::make_unique<SQLite::Database>(path, flags, 0);
    } catch (const std::exception &e) {
        lastError_ = e.what();
        lock.unlock();
        spdlog::error("Open local database failed");
        return 1;
    }
    // Counts only successful opens. LoginDataStore compares this count with the one it stored, to
    // re-create its table on a new connection.
    ++openCount_;
    lock.unlock();
    spdlog::info("Open local database ok");
    return 0;
}

int LocalDatabase::close()
{
    // Logs before taking the lock and returns 0 even when nothing was open.
    spdlog::info("Close local database ok");
    std::lock_guard<std::mutex> lock(mutex_);
    db_.reset();
    lastError_.clear();
    return 0;
}

bool LocalDatabase::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return db_ != nullptr;
}

uint64_t LocalDatabase::openCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return openCount_;
}

int LocalDatabase::exec(const std::string &sql)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) {
        lastError_ = "database not open";
        return 1;
    }
    try {
        db_->exec(sql);
    } catch (const std::exception &e) {
        lastError_ = e.what();
        return 1;
    }
    return 0;
}

// The statement is reset first, so after any failure it is empty and the later bind, step and
// column calls return -1, false or empty text without reaching SQLite.
int LocalDatabase::prepare(LocalStatement &statement, const std::string &sql)
{
    std::lock_guard<std::mutex> lock(mutex_);
    statement.statement_.reset();
    if (!db_) {
        lastError_ = "database not open";
        return 1;
    }
    try {
        statement.statement_ = std::make_unique<SQLite::Statement>(*db_, sql);
    } catch (const std::exception &e) {
        lastError_ = e.what();
        return 1;
    }
    return 0;
}

// The statement is not guarded by mutex_, so the caller must keep one statement on one thread.
// Failure returns -1, unlike the 1 that exec and prepare return.
int LocalDatabase::bindInt(LocalStatement &statement, int index, int value)
{
    if (statement.empty())
        return -1;
    try {
        statement.statement_->bind(index, value);
    } catch (const std::exception &e) {
        setError(e.what());
        return -1;
    }
    return 0;
}

int LocalDatabase::bindInt64(LocalStatement &statement, int index, int64_t value)
{
    if (statement.empty())
        return -1;
    try {
        statement.statement_->bind(index, static_cast<int64_t>(value));
    } catch (const std::exception &e) {
        setError(e.what());
        return -1;
    }
    return 0;
}

int LocalDatabase::bindText(LocalStatement &statement, int index, const std::string &value)
{
    if (statement.empty())
        return -1;
    try {
        statement.statement_->bind(index, value);
    } catch (const std::exception &e) {
        setError(e.what());
        return -1;
    }
    return 0;
}

// Returns executeStep's result: true while a row is available, false when done. An error also
// gives false and shows only in lastError, which a success does not clear.
bool LocalDatabase::step(LocalStatement &statement)
{
    if (statement.empty())
        return false;
    try {
        return statement.statement_->executeStep();
    } catch (const std::exception &e) {
        setError(e.what());
        return false;
    }
}

// A stored value of -1 reads the same as a failure.
int LocalDatabase::columnInt(LocalStatement &statement, int column)
{
    if (statement.empty())
        return -1;
    try {
        return statement.statement_->getColumn(column).getInt();
    } catch (const std::exception &e) {
        setError(e.what());
        return -1;
    }
}

int64_t LocalDatabase::columnInt64(LocalStatement &statement, int column)
{
    if (statement.empty())
        return -1;
    try {
        return statement.statement_->getColumn(column).getInt64();
    } catch (const std::exception &e) {
        setError(e.what());
        return -1;
    }
}

std::string LocalDatabase::columnText(LocalStatement &statement, int column)
{
    if (statement.empty())
        return std::string();
    try {
        return statement.statement_->getColumn(column).getString();
    } catch (const std::exception &e) {
        setError(e.what());
        return std::string();
    }
}

// Returns a copy of the latest failure text. It stays until another failure overwrites it or close
// clears it.
std::string LocalDatabase::lastError() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}
