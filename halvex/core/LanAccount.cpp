/*
 * Serves one function-static LanAccount; save hands both fields to IniHelper::setValue under group
 * "auth", which stores nothing unless opened.
 */
#include "halvex/core/LanAccount.h"

#include <spdlog/spdlog.h>

LanAccount *LanAccount::instance()
{
    static LanAccount account;
    return &account;
}

void LanAccount::save()
{
    spdlog::info("Save lan_account.ini");
    setValue(QStringLiteral("auth"), QStringLiteral("account"), account_);
    setValue(QStringLiteral("auth"), QStringLiteral("password"), password_);
}
