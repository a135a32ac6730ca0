// Prepares a private data folder for the demo through the program's own classes: a
// remembered login with remember and auto-login on, saving the wall and the tiles' camera
// names switched on, and a saved wall of the first few live cameras of the fixture's
// enterprise. A client started on that folder signs in by itself and reopens them.
//
//   halvex_demo_seed --fixture FILE --enterprise CODE --account NAME --password TEXT
//                    [--cameras N] [--grid G]
//
// The data folder is the program's ($XDG_DATA_HOME/Corvane/Halvex/). Run the copy that
// sits beside the client's executable: the remembered password is enciphered with the
// keys of the system.ini found there (or the folder's own store key), exactly as the
// client will decipher it. The platform user id comes from the fixture, which is what the
// platform simulator answers at sign-in. Exit code 0 when everything was written and
// read back.
#include "halvex/core/AppPaths.h"
#include "halvex/core/LocalDatabase.h"
#include "halvex/core/LoginDataStore.h"
#include "halvex/core/Runtime.h"
#include "halvex/core/Setting.h"
#include "halvex/core/System.h"
#include "halvex/platform/DeviceNode.h"
#include "halvex/platform/User.h"
#include "halvex/video/VideoList.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

int fail(const QString &text)
{
    std::fprintf(stderr, "halvex_demo_seed: %s\n", text.toLocal8Bit().constData());
    return 1;
}

// Store id -> store name, from the fixture's nested store tree.
void collectStores(const QJsonArray &groups, QHash<QString, QString> &stores)
{
    for (const QJsonValue &group : groups) {
        const QJsonObject object = group.toObject();
        for (const QJsonValue &store : object.value(QStringLiteral("stores")).toArray()) {
            const QJsonObject s = store.toObject();
            stores.insert(s.value(QStringLiteral("id")).toString(), s.value(QStringLiteral("name")).toString());
        }
        collectStores(object.value(QStringLiteral("children")).toArray(), stores);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption fixtureOption(QStringLiteral("fixture"), QStringLiteral("Simulator fixture."),
                                           QStringLiteral("file"));
    const QCommandLineOption enterpriseOption(QStringLiteral("enterprise"), QStringLiteral("Enterprise code."),
                                              QStringLiteral("code"), QStringLiteral("demo"));
    const QCommandLineOption accountOption(QStringLiteral("account"), QStringLiteral("Account."),
                                           QStringLiteral("name"), QStringLiteral("admin"));
    const QCommandLineOption passwordOption(QStringLiteral("password"), QStringLiteral("Password."),
                                            QStringLiteral("text"), QStringLiteral("Admin@123"));
    const QCommandLineOption camerasOption(QStringLiteral("cameras"), QStringLiteral("Cameras on the wall."),
                                           QStringLiteral("n"), QStringLiteral("4"));
    const QCommandLineOption gridOption(QStringLiteral("grid"), QStringLiteral("Windows per page (1, 4, 9, 16)."),
                                        QStringLiteral("g"), QStringLiteral("4"));
    parser.addOptions({fixtureOption, enterpriseOption, accountOption, passwordOption, camerasOption, gridOption});
    parser.process(app);

    const QString enterprise = parser.value(enterpriseOption);
    const QString account = parser.value(accountOption);
    const QString password = parser.value(passwordOption);
    const int wanted = parser.value(camerasOption).toInt();
    const int grid = parser.value(gridOption).toInt();
    if (wanted < 1 || wanted > 16 || (grid != 1 && grid != 4 && grid != 9 && grid != 16))
        return fail(QStringLiteral("--cameras takes 1 to 16, --grid 1, 4, 9 or 16"));

    // The fixture: the account's user id and the enterprise's live cameras.
    QJsonParseError error{};
    const QJsonDocument fixture =
        QJsonDocument::fromJson(readFile(parser.value(fixtureOption), QIODevice::ReadOnly), &error);
    if (!fixture.isObject())
        return fail(QStringLiteral("cannot read the fixture: %1").arg(error.errorString()));
    QJsonObject ent;
    for (const QJsonValue &value : fixture.object().value(QStringLiteral("enterprises")).toArray())
        if (value.toObject().value(QStringLiteral("code")).toString() == enterprise)
            ent = value.toObject();
    if (ent.isEmpty())
        return fail(QStringLiteral("no enterprise %1 in the fixture").arg(enterprise));
    QString userId;
    for (const QJsonValue &value : ent.value(QStringLiteral("accounts")).toArray())
        if (value.toObject().value(QStringLiteral("account")).toString() == account)
            userId = value.toObject().value(QStringLiteral("userId")).toString();
    if (userId.isEmpty())
        return fail(QStringLiteral("no account %1 in enterprise %2").arg(account, enterprise));
    QHash<QString, QString> stores;
    collectStores(ent.value(QStringLiteral("storeTree")).toArray(), stores);

    std::vector<std::shared_ptr<DeviceNode>> cameras;
    for (const QJsonValue &value : ent.value(QStringLiteral("devices")).toArray()) {
        const QJsonObject device = value.toObject();
        // Cameras of their own that are online and stream. A recorder (the fixture lists
        // its channels under "channel") is no camera: the wall shows its channels, which
        // are not on the wall by the recorder's id.
        if (!device.value(QStringLiteral("online")).toBool() || !device.contains(QStringLiteral("streams")) ||
            device.contains(QStringLiteral("channel")) || device.value(QStringLiteral("type")).toString() == "NVR")
            continue;
        const QString storeId = device.value(QStringLiteral("storeId")).toString();
        auto node = std::make_shared<DeviceNode>();
        node->update([&](DeviceNodeData &d) {
            d.type = DeviceNode::Device;
            d.id = device.value(QStringLiteral("id")).toString();
            d.sid = storeId;
            d.parentId = storeId;
            d.name = device.value(QStringLiteral("name")).toString();
            d.fullName = stores.value(storeId) + QLatin1Char('_') + d.name;
        });
        cameras.push_back(node);
        if (int(cameras.size()) == wanted)
            break;
    }
    if (cameras.empty())
        return fail(QStringLiteral("no online camera in enterprise %1").arg(enterprise));

    // The data folder, the deployment settings and the local database, as the client
    // opens them at start.
    if (!secureDataFolder())
        return fail(QStringLiteral("cannot make the data folder %1").arg(appDataPath()));
    ensureDir(accountRootPath());
    System::instance().load();
    LocalDatabase::instance().open((appDataPath() + QStringLiteral("Halvex.db")).toStdString(),
                                   LocalDatabase::kDefaultFlags);
    if (!LocalDatabase::instance().isOpen())
        return fail(QStringLiteral("cannot open the local database"));

    // The remembered login, newest of all, with auto-login on.
    LoginRecord record;
    record.uid = userId.toStdString();
    record.corpid = enterprise.toStdString();
    record.account = account.toStdString();
    record.password = password.toStdString();
    record.remember_password = 1;
    record.auto_login = 1;
    LoginDataStore::instance().save(record);
    LoginRecord latest;
    if (!LoginDataStore::instance().latest(latest) || latest.uid != record.uid || latest.auto_login != 1 ||
        latest.password != record.password)
        return fail(QStringLiteral("the remembered login did not read back"));
    LocalDatabase::instance().close();

    // Saving the wall on, so the client reads the saved wall after signing in; camera
    // names on the tiles.
    Setting::instance().load(appDataPath());
    Setting::instance().setSaveVideoList(true);
    Setting::instance().setShowDeviceName(true);
    Setting::instance().save();

    // The saved wall in the account's folder, in the wall model's own saved form.
    User::instance()->setAccount(enterprise, account);
    const QString path = User::instance()->configDir() + QStringLiteral("videolist.json");
    QJsonArray list;
    for (const auto &camera : cameras)
        list.append(camera->toJson());
    QJsonObject root;
    root.insert(QStringLiteral("grid"), grid);
    root.insert(QStringLiteral("videoList"), list);
    if (!writeFile(path, QJsonDocument(root).toJson(), QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("cannot write %1").arg(path));
    VideoList check;
    check.loadVideoLayoutFrom(path);
    if (check.savedKeys().size() != int(cameras.size()) || check.getGrid() != grid)
        return fail(QStringLiteral("the saved wall did not read back"));

    std::printf("Seeded %s: %s/%s (user %s, auto-login), wall of %d camera(s):",
                appDataPath().toLocal8Bit().constData(), enterprise.toLocal8Bit().constData(),
                account.toLocal8Bit().constData(), userId.toLocal8Bit().constData(), int(cameras.size()));
    for (const auto &camera : cameras)
        std::printf(" %s", camera->fullName().toLocal8Bit().constData());
    std::printf("\n");
    return 0;
}
