/*
 * Keeps remembered logins in table LoginData through LocalDatabase, binding every value as a
 * parameter and running each statement under mutex_. instance and each read first call
 * ensureTable_l, which re-runs the table and index statements whenever LocalDatabase::openCount
 * shows a new connection. readRow_l deciphers the password column with aesCbcDecrypt, and save
 * enciphers only a new or changed password. remove, clearAutoLogin and save first call exists or
 * find, which take and release the mutex, and then take it again for the write.
 */
#include "halvex/core/LoginDataStore.h"

#include "halvex/core/Ciphers.h"
#include "halvex/core/LocalDatabase.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include <chrono>

namespace {
// SELECT * relies on the CREATE TABLE column order, which readRow_l reads by index 0 to 6: uid,
// corpid, account, password, remember_password, auto_login, last_login_time.
const char kSelectLatest[] = "SELECT * FROM LoginData ORDER BY last_login_time DESC";
const char kSelectByUid[] = "SELECT * FROM LoginData WHERE uid = ?";
const char kDelete[] = "DELETE FROM LoginData WHERE uid = ?";
const char kClearAutoLogin[] = "UPDATE LoginData SET auto_login = 0 WHERE uid = ?";
// The seven parameters are bound by save in this order, each index counted up from 1.
const char kInsert[] =
    "INSERT INTO LoginData(uid, corpid, account, password, remember_password, auto_login, "
    "last_login_time) VALUES (?, ?, ?, ?, ?, ?, ?);";
// remember_password is never updated. uid is parameter 5 here and parameter 6 in
// kUpdateWithPassword, where the password takes 5.
const char kUpdate[] =
    "UPDATE OR ROLLBACK LoginData SET corpid = ?, account = ?, auto_login = ?, last_login_time = ? "
    "WHERE uid = ?";
const char kUpdateWithPassword[] =
    "UPDATE OR ROLLBACK LoginData SET corpid = ?, account = ?, auto_login = ?, last_login_time = ?, "
    "password = ? WHERE uid = ?";
} // namespace

// The static is built once, but every call re-checks the table under the lock, so a re-opened
// database gets its table before the caller uses it.
LoginDataStore &LoginDataStore::instance()
{
    static LoginDataStore store;
    {
        std::lock_guard<std::mutex> lock(store.mutex_);
        store.ensureTable_l();
    }
    return store;
}

// ensureTable_l runs these in order. IF NOT EXISTS makes a re-run on an existing file harmless.
LoginDataStore::LoginDataStore()
    : tableStatements_{
          "CREATE TABLE IF NOT EXISTS LoginData(uid TEXT PRIMARY KEY, corpid TEXT, account TEXT, "
          "password TEXT, remember_password INTEGER, auto_login INTEGER, last_login_time INTEGER)",
          "CREATE INDEX IF NOT EXISTS LoginDataUidIndex ON LoginData(uid)"}
{
}

int64_t LoginDataStore::epochSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// tableOpenCount_ starts at 0 and openCount is 1 after the first open, so the first call runs both
// statements and stores 1. Later calls return at once until a re-open raises the count to 2. If an
// exec fails, the count is not stored, so the next call tries again.
bool LoginDataStore::ensureTable_l()
{
    LocalDatabase &db = LocalDatabase::instance();
    if (!db.isOpen())
        return false;
    const uint64_t generation = db.openCount();
    if (generation == tableOpenCount_)
        return true;
    for (const std::string &sql : tableStatements_)
        if (db.exec(sql) != 0)
            return false;
    tableOpenCount_ = generation;
    return true;
}

// Always true. A failed column read leaves -1 or empty text in that field.
bool LoginDataStore::readRow_l(LocalStatement &statement, LoginRecord &record)
{
    LocalDatabase &db = LocalDatabase::instance();
    record.uid = db.columnText(statement, 0);
    record.corpid = db.columnText(statement, 1);
    record.account = db.columnText(statement, 2);
    record.password = aesCbcDecrypt(db.columnText(statement, 3), storeCipherKey(), loginCipherKey());
    record.remember_password = db.columnInt(statement, 4);
    record.auto_login = db.columnInt(statement, 5);
    record.last_login_time = db.columnInt64(statement, 6);
    return true;
}

// Only the first row is stepped, which is the latest because of ORDER BY … DESC. Among equal times
// SQL leaves the order unspecified.
bool LoginDataStore::latest(LoginRecord &record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureTable_l())
        return false;
    LocalDatabase &db = LocalDatabase::instance();
    LocalStatement statement;
    if (db.prepare(statement, kSelectLatest) != 0 || !db.step(statement))
        return false;
    return readRow_l(statement, record);
}

bool LoginDataStore::exists(const std::string &uid)
{
    LoginRecord ignored;
    return find(uid, ignored);
}

bool LoginDataStore::find(const std::string &uid, LoginRecord &record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureTable_l())
        return false;
    LocalDatabase &db = LocalDatabase::instance();
    LocalStatement statement;
    // If there is no row, step gives false, so an unknown uid returns false and leaves record
    // untouched.
    if (db.prepare(statement, kSelectByUid) != 0 || db.bindText(statement, 1, uid) != 0 ||
        !db.step(statement))
        return false;
    return readRow_l(statement, record);
}

void LoginDataStore::remove(const std::string &uid)
{
    // exists also fails when the database is closed, so this returns before locking. The lock is
    // free between the check and the delete.
    if (!exists(uid))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    LocalDatabase &db = LocalDatabase::instance();
    LocalStatement statement;
    if (db.prepare(statement, kDelete) == 0 && db.bindText(statement, 1, uid) == 0)
        db.step(statement);
}

void LoginDataStore::clearAutoLogin(const std::string &uid)
{
    if (!exists(uid))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    LocalDatabase &db = LocalDatabase::instance();
    LocalStatement statement;
    if (db.prepare(statement, kClearAutoLogin) == 0 && db.bindText(statement, 1, uid) == 0)
        db.step(statement);
}

void LoginDataStore::save(const LoginRecord &record)
{
    // With remember_password 0 nothing is written, and any row already stored for the uid stays as
    // it was.
    if (!LocalDatabase::instance().isOpen() || record.remember_password == 0)
        return;
    LoginRecord stored;
    // The stored password has been deciphered by readRow_l, so it is compared as plain text. An
    // unknown uid always counts as a new password.
    const bool known = find(record.uid, stored);
    const bool newPassword = !known || stored.password != record.password;
    std::string cipher;
    if (newPassword) {
        cipher = aesCbcEncrypt(record.password, storeCipherKey(), loginCipherKey());
        // An empty result counts as failure only for a non-empty password. An empty password is
        // stored as empty text.
        if (cipher.empty() && !record.password.empty()) {
            spdlog::error("Encrypt password failed, login not saved, uid: {}", record.uid);
            return;
        }
    }

    std::lock_guard<std::mutex> lock(mutex_);
    LocalDatabase &db = LocalDatabase::instance();
    LocalStatement statement;
    const int64_t now = epochSeconds();
    // Each bind advances index. For example, a known uid with a new password binds parameters 1 to
    // 6 with uid last; without a new password it binds 1 to 5.
    int index = 1;
    if (known) {
        if (db.prepare(statement, newPassword ? kUpdateWithPassword : kUpdate) != 0)
            return;
        db.bindText(statement, index++, record.corpid);
        db.bindText(statement, index++, record.account);
        db.bindInt(statement, index++, record.auto_login);
        db.bindInt64(statement, index++, now);
        if (newPassword)
            db.bindText(statement, index++, cipher);
        db.bindText(statement, index++, record.uid);
    } else {
        if (db.prepare(statement, kInsert) != 0)
            return;
        db.bindText(statement, index++, record.uid);
        db.bindText(statement, index++, record.corpid);
        db.bindText(statement, index++, record.account);
        db.bindText(statement, index++, cipher);
        db.bindInt(statement, index++, record.remember_password);
        db.bindInt(statement, index++, record.auto_login);
        db.bindInt64(statement, index++, now);
    }
    // The results of the binds and of step are not checked; a failure shows only in
    // LocalDatabase::lastError.
    db.step(statement);
}
