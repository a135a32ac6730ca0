// The signed-in operator: the account details the account window shows and the
// per-account folders in which the saved video wall, the loop-play plan and the download
// queue live.
#pragma once

#include <QObject>
#include <QString>

#include <mutex>
#include <string>

struct UserInfo {
    QString account;
    QString name;
    QString mobile;
    QString email;
    QString department;  // display name of the department
    QString roles;       // every role name followed by one blank
};

// One process-wide object. setAccount and the details request run on
// "global.serial.queue" inside the login completion; readers on any thread get copies.
// The folders are set before loginOk is emitted.
class User : public QObject
{
    Q_OBJECT
public:
    static constexpr int kRequestTimeoutSec = 15;

    static User *instance();

    // Builds <data>/Account/<enterprise>/<account>/ and its "Download/", "Config/" and
    // "Dump/" folders, creating each missing one. Both texts pass through
    // safePathComponent, so no code or account reaches outside its own folder.
    void setAccount(const QString &enterpriseCode, const QString &account);
    // Asks the platform for the details of userId; the reply reaches onAccountDetail on
    // this thread. Nothing happens without an answer or on a status other than 200.
    void requestAccountDetail(const std::string &userId);

    UserInfo info() const;
    // Empties the details (a login starts; the next account's reply fills them again).
    void clearInfo();
    QString rootDir() const;
    QString downloadDir() const;
    QString configDir() const;
    QString dumpDir() const;

public slots:
    // A details reply: read when err is 200 and the body is a JSON object. Roles are
    // appended; clearInfo empties them.
    void onAccountDetail(int err, QString body);

private:
    User() = default;

    mutable std::mutex mutex_;
    // guarded by mutex_
    UserInfo info_;
    QString rootDir_;
    QString downloadDir_;
    QString configDir_;
    QString dumpDir_;
};
