/*
 * Keeps the signed-in operator's account folders and account details in one process-wide object
 * behind a single mutex. setAccount creates the folders on disk and then publishes all four paths
 * at once. requestAccountDetail hands PlatformHelper a callback that passes the reply to
 * onAccountDetail, which parses it into info_. Every getter copies its value out under the same
 * lock.
 */
#include "halvex/platform/User.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/PathNames.h"
#include "halvex/platform/PlatformHelper.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <spdlog/spdlog.h>

namespace {
// A missing key and a JSON null count alike, so neither one overwrites a field an earlier reply
// filled.
bool present(const QJsonValue &value)
{
    return !value.isUndefined() && !value.isNull();
}
} // namespace

User *User::instance()
{
    static User user;
    return &user;
}

void User::setAccount(const QString &enterpriseCode, const QString &account)
{
    // One level at a time: "Account/" exists from start-up.
    const QString enterpriseDir = accountPath(safePathComponent(enterpriseCode));
    ensureDir(enterpriseDir);
    const QString root = enterpriseDir + safePathComponent(account) + QLatin1Char('/');
    ensureDir(root);
    const QString download = root + QStringLiteral("Download/");
    const QString config = root + QStringLiteral("Config/");
    const QString dump = root + QStringLiteral("Dump/");
    ensureDir(download);
    ensureDir(config);
    ensureDir(dump);
    spdlog::info("Account folder: {}", root.toStdString());

    // The disk work runs outside the lock. The four paths then change together, so a reader never
    // pairs one account's root with another account's folders.
    std::lock_guard<std::mutex> lock(mutex_);
    rootDir_ = root;
    downloadDir_ = download;
    configDir_ = config;
    dumpDir_ = dump;
}

void User::requestAccountDetail(const std::string &userId)
{
    // Capturing this is sound because the object is a function-local static that lives until the
    // process exits.
    PlatformHelper::instance()->accountDetail(
        userId, [this](int status, const QString &body) { onAccountDetail(status, body); }, kRequestTimeoutSec);
}

void User::onAccountDetail(int err, QString body)
{
    // On a failed status or a body that is not a JSON object, info_ keeps whatever it held before.
    if (err != 200)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject reply = doc.object();

    std::lock_guard<std::mutex> lock(mutex_);
    // A key-to-field table lets one loop fill the four text fields. A present value that is not a
    // string gives an empty string through QJsonValue::toString.
    const struct {
        const char *key;
        QString *field;
    } texts[] = {{"account", &info_.account}, {"name", &info_.name}, {"mobile", &info_.mobile},
                 {"email", &info_.email}};
    for (const auto &text : texts) {
        const QJsonValue value = reply.value(QLatin1String(text.key));
        if (present(value))
            *text.field = value.toString();
    }
    const QJsonValue departmentId = reply.value(QStringLiteral("departmentId"));
    const QJsonValue nameMap = reply.value(QStringLiteral("nameMap"));
    const QString department = present(departmentId) ? departmentId.toString() : QString();
    // For example, departmentId "12" with nameMap {"12":"Sales"} gives "Sales". A numeric
    // departmentId converts to an empty string, which leaves department unchanged.
    if (!department.isEmpty() && present(nameMap) && nameMap.toObject().contains(department))
        info_.department = nameMap.toObject().value(department).toString();
    const QJsonValue roles = reply.value(QStringLiteral("roles"));
    if (present(roles)) {
        // Roles "admin" and "viewer" give "admin viewer ". Each reply appends again until
        // clearInfo runs.
        for (const QJsonValue &role : roles.toArray()) {
            const QJsonValue name = role.toObject().value(QStringLiteral("name"));
            if (present(name))
                info_.roles += name.toString() + QLatin1Char(' ');
        }
    }
}

UserInfo User::info() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

void User::clearInfo()
{
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = UserInfo();
}

QString User::rootDir() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rootDir_;
}

QString User::downloadDir() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return downloadDir_;
}

QString User::configDir() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return configDir_;
}

QString User::dumpDir() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dumpDir_;
}
