// The local database and the remembered logins on a temporary file, and the per-user
// store key.
#include "halvex/core/AppPaths.h"
#include "halvex/core/Ciphers.h"
#include "halvex/core/LocalDatabase.h"
#include "halvex/core/LoginDataStore.h"
#include "halvex/core/System.h"
#include "tests/core/config/TestEnv.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace {

// stat follows links. A failed call returns 0777, which differs from the expected 0600, so a
// missing file fails the test.
mode_t permissions(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0777;
    return st.st_mode & 0777;
}

class LoginDataStoreTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(appDataPath()));
        // A path that does not exist leaves System with its built-in defaults, including the
        // cipher keys.
        System::instance().load(path(QStringLiteral("absent-system.ini")));  // built-in defaults
        dbPath_ = appDataPath() + QStringLiteral("Halvex.db");
        // open returns 0 on success; the message shows lastError otherwise.
        ASSERT_EQ(LocalDatabase::instance().open(dbPath_.toStdString()), 0) << LocalDatabase::instance().lastError();
    }

    void TearDown() override
    {
        // Closed before the temporary folder is removed.
        LocalDatabase::instance().close();
        TempHomeTest::TearDown();
    }

    // corpid and account are derived from uid, so a row whose fields came from different saves can
    // be spotted (see the thread test). remember_password is 1 because save keeps nothing
    // otherwise.
    static LoginRecord record(const std::string &uid, const std::string &password, int autoLogin = 0)
    {
        LoginRecord r;
        r.uid = uid;
        r.corpid = "corp-" + uid;
        r.account = "acct-" + uid;
        r.password = password;
        r.remember_password = 1;
        r.auto_login = autoLogin;
        return r;
    }

    // The stored (enciphered) password and time of a row, read past the store.
    static std::pair<std::string, int64_t> rawRow(const std::string &uid)
    {
        LocalDatabase &db = LocalDatabase::instance();
        LocalStatement st;
        if (db.prepare(st, "SELECT password, last_login_time FROM LoginData WHERE uid = ?") != 0 ||
            db.bindText(st, 1, uid) != 0 || !db.step(st))
            return {};
        return {db.columnText(st, 0), db.columnInt64(st, 1)};
    }

    // Sets last_login_time directly, so tests control which row latest() picks.
    static void setTime(const std::string &uid, int64_t seconds)
    {
        LocalDatabase &db = LocalDatabase::instance();
        LocalStatement st;
        ASSERT_EQ(db.prepare(st, "UPDATE LoginData SET last_login_time = ? WHERE uid = ?"), 0);
        db.bindInt64(st, 1, seconds);
        db.bindText(st, 2, uid);
        db.step(st);
    }

    QString dbPath_;
};

TEST_F(LoginDataStoreTest, DatabaseFileIsOwnerOnly)
{
    EXPECT_EQ(permissions(dbPath_), 0600u);
    // An existing file with wider permissions is tightened when opened again.
    LocalDatabase::instance().close();
    ASSERT_EQ(::chmod(QFile::encodeName(dbPath_).constData(), 0644), 0);
    ASSERT_EQ(LocalDatabase::instance().open(dbPath_.toStdString()), 0);
    EXPECT_EQ(permissions(dbPath_), 0600u);
}

TEST_F(LoginDataStoreTest, SaveLatestFindRemove)
{
    LoginDataStore &store = LoginDataStore::instance();
    LoginRecord out;
    EXPECT_FALSE(store.latest(out));

    const std::string longPassword(45, 'p');
    store.save(record("u1", "first", 1));
    // Quotes and SQL in the uid are stored as plain text, so the store must bind it as a
    // parameter; a 45-byte password pads to three cipher blocks.
    store.save(record("u'2\"; DROP TABLE LoginData;--", longPassword));
    store.save(record("u3", "third"));
    // 3000000000 is beyond a signed 32-bit value, so a 32-bit column or read would fail this.
    setTime("u1", 3000000000LL);  // past 2038: the time is a 64-bit value
    setTime("u3", 100);

    // latest picks the greatest time: u1 at 3000000000 comes before u2, saved at the current time,
    // and u3 at 100.
    ASSERT_TRUE(store.latest(out));
    EXPECT_EQ(out.uid, "u1");
    EXPECT_EQ(out.corpid, "corp-u1");
    EXPECT_EQ(out.account, "acct-u1");
    EXPECT_EQ(out.password, "first");
    EXPECT_EQ(out.remember_password, 1);
    EXPECT_EQ(out.auto_login, 1);
    EXPECT_EQ(out.last_login_time, 3000000000LL);

    ASSERT_TRUE(store.find("u'2\"; DROP TABLE LoginData;--", out));
    EXPECT_EQ(out.password, longPassword);
    EXPECT_EQ(out.account, "acct-u'2\"; DROP TABLE LoginData;--");
    EXPECT_NE(rawRow("u3").first, "third");  // never stored in plain text

    store.remove("u1");
    // Removing a uid that is not stored is silent.
    store.remove("not-stored");
    EXPECT_FALSE(store.exists("u1"));
    ASSERT_TRUE(store.latest(out));
    // Once u1 is gone the newest row is the one with the quoted uid.
    EXPECT_NE(out.uid, "u1");
    EXPECT_TRUE(store.exists("u3"));
}

TEST_F(LoginDataStoreTest, SaveUpdatesInPlace)
{
    LoginDataStore &store = LoginDataStore::instance();
    store.save(record("u1", "secret", 1));
    setTime("u1", 5);
    const std::string cipher = rawRow("u1").first;

    // Same password: ciphertext untouched, time refreshed, other fields replaced.
    LoginRecord again = record("u1", "secret", 0);
    again.account = "renamed";
    store.save(again);
    // The ciphertext is the same, which shows the password was not enciphered again, while the
    // time moved past 5.
    EXPECT_EQ(rawRow("u1").first, cipher);
    EXPECT_GT(rawRow("u1").second, 5);
    LoginRecord out;
    ASSERT_TRUE(store.find("u1", out));
    EXPECT_EQ(out.account, "renamed");
    EXPECT_EQ(out.auto_login, 0);

    // Another password: replaced.
    store.save(record("u1", "changed"));
    EXPECT_NE(rawRow("u1").first, cipher);
    ASSERT_TRUE(store.find("u1", out));
    EXPECT_EQ(out.password, "changed");

    // Not remembered: nothing changes.
    LoginRecord forget = record("u9", "x");
    forget.remember_password = 0;
    store.save(forget);
    // With remember_password 0, save writes no row.
    EXPECT_FALSE(store.exists("u9"));
}

TEST_F(LoginDataStoreTest, ClearAutoLoginAndClosedDatabase)
{
    LoginDataStore &store = LoginDataStore::instance();
    store.save(record("u1", "pw", 1));
    store.clearAutoLogin("u1");
    // Clearing a uid that is not stored is silent.
    store.clearAutoLogin("absent");
    LoginRecord out;
    ASSERT_TRUE(store.find("u1", out));
    EXPECT_EQ(out.auto_login, 0);

    LocalDatabase::instance().close();
    EXPECT_FALSE(store.latest(out));
    EXPECT_FALSE(store.exists("u1"));
    store.save(record("u2", "pw"));  // does nothing, does not crash
    LocalStatement st;
    // With the database closed, prepare returns 1, bind and column reads return -1, step returns
    // false, and opening an empty path returns 1.
    EXPECT_EQ(LocalDatabase::instance().prepare(st, "SELECT 1"), 1);
    EXPECT_EQ(LocalDatabase::instance().bindInt(st, 1, 1), -1);
    EXPECT_FALSE(LocalDatabase::instance().step(st));
    EXPECT_EQ(LocalDatabase::instance().columnInt(st, 0), -1);
    EXPECT_EQ(LocalDatabase::instance().open(std::string()), 1);
}

// The program reaches the store from the GUI thread (login window) and from
// "global.serial.queue" (the logout clears auto-login) at the same time: every row the
// one thread saves arrives whole while the other reads and clears.
TEST_F(LoginDataStoreTest, GuiThreadAndQueueUseTheStoreAtOnce)
{
    LoginDataStore &store = LoginDataStore::instance();
    constexpr int kRows = 40;
    std::atomic<bool> saving{true};
    std::thread queue([&] {
        LoginRecord out;
        while (saving.load()) {
            if (store.latest(out)) {
                // A row saved halfway would show a corpid from another uid.
                EXPECT_EQ(out.corpid, "corp-" + out.uid);
                store.clearAutoLogin(out.uid);
            }
        }
    });
    for (int i = 0; i < kRows; ++i)
        store.save(record("u" + std::to_string(i), "pw" + std::to_string(i), 1));
    // Set only after every save has returned, so the reader runs for the whole saving period.
    saving = false;
    queue.join();

    for (int i = 0; i < kRows; ++i) {
        LoginRecord out;
        // Every row must exist whole afterwards; clearAutoLogin on the other thread changes only
        // auto_login.
        ASSERT_TRUE(store.find("u" + std::to_string(i), out)) << i;
        EXPECT_EQ(out.password, "pw" + std::to_string(i));
        EXPECT_EQ(out.account, "acct-u" + std::to_string(i));
    }
}

TEST_F(LoginDataStoreTest, UndecipherableRowReadsWithEmptyPassword)
{
    LoginDataStore &store = LoginDataStore::instance();
    store.save(record("u1", "pw"));
    LocalDatabase &db = LocalDatabase::instance();
    LocalStatement st;
    ASSERT_EQ(db.prepare(st, "UPDATE LoginData SET password = ? WHERE uid = ?"), 0);
    // Valid Base64 that does not decrypt with the store key.
    db.bindText(st, 1, "bm90IGEgY2lwaGVy");
    db.bindText(st, 2, "u1");
    db.step(st);
    LoginRecord out;
    ASSERT_TRUE(store.find("u1", out));
    // A row that fails to decrypt is still found, with an empty password and its other fields
    // intact.
    EXPECT_EQ(out.password, "");
    EXPECT_EQ(out.corpid, "corp-u1");
}

TEST_F(LoginDataStoreTest, StoreKeyComesFromSettingsOrAPrivateFile)
{
    // Not configured: a per-user key file, created once, owner-only, stable.
    const std::string generated = storeCipherKey();
    // Without a configured key, the key is 32 lowercase hex characters, written to store.key as
    // 0600, and the same on the next call.
    ASSERT_EQ(generated.size(), 32u);
    EXPECT_EQ(generated.find_first_not_of("0123456789abcdef"), std::string::npos);
    const QString keyFile = appDataPath() + QStringLiteral("store.key");
    EXPECT_EQ(permissions(keyFile), 0600u);
    EXPECT_EQ(storeCipherKey(), generated);

    // Configured in "system.ini": that key, and the login key too.
    const QString ini = path(QStringLiteral("system.ini"));
    ASSERT_TRUE(writeFile(ini, "[platform]\nstoreCipherKey=00112233445566778899aabbccddeeff\n"
                               "loginCipherKey=1111222233334444\n"));
    System::instance().load(ini);
    // Keys in the [platform] group of system.ini override the generated store key and the built-in
    // login key.
    EXPECT_EQ(storeCipherKey(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(loginCipherKey(), "1111222233334444");
    System::instance().load(path(QStringLiteral("absent-system.ini")));
    // Reloading from a missing file brings back the built-in login key.
    EXPECT_EQ(loginCipherKey(), System::kDefaultLoginCipherKey);
}

} // namespace
