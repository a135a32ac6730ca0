// The LAN account of the device-authentication dialog. Its values live in memory only:
// no settings file is opened for it, so save writes nowhere.
#pragma once

#include "halvex/core/IniHelper.h"

#include <QObject>
#include <QString>

// GUI thread only, like IniHelper.
class LanAccount : public QObject, public IniHelper
{
    Q_OBJECT
public:
    static LanAccount *instance();

    QString account() const { return account_; }
    void setAccount(const QString &account) { account_ = account; }
    // The text given is kept as is; the dialog hands it enciphered (aesCbcEncrypt with
    // storeCipherKey and loginCipherKey).
    QString password() const { return password_; }
    void setPassword(const QString &password) { password_ = password; }

    // Logs "Save lan_account.ini" and writes group "auth" keys "account" and "password".
    void save();

private:
    LanAccount() = default;

    QString account_;
    QString password_;
};
