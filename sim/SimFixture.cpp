/*
 * Loads the simulator's fixture, a JSON object of enterprises with their accounts, devices and
 * store tree, and builds from it the JSON pieces the platform server sends back. load reads a file
 * and hands it to parse, which fills the login cipher key, token lifetime, relay address, play-URL
 * secret and enterprise array. The index lookups and reply builders below read that state, so they
 * rely on parse having succeeded. Device replies get defaults and a signed play URL, with setRelay
 * forcing one relay address over the per-device ones. generateFixture writes a synthetic fixture
 * sized by store and camera counts.
 */
#include "sim/SimFixture.h"

#include "halvex/core/System.h"

#include <QFile>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QUrl>

#include <algorithm>

namespace sim {

namespace {
// Lets every caller pass a null error pointer when it does not want the message.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

// Only an unreadable file is reported here; every content check is left to parse.
bool SimFixture::load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot read %1").arg(path));
        return false;
    }
    return parse(file.readAll(), error);
}

// Checks run in order and stop at the first failure; fields assigned before that failure keep
// their new values.
bool SimFixture::parse(const QByteArray &json, QString *error)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // Valid JSON that is an array or a scalar is rejected here as well, not only text that fails
    // to parse.
    if (!doc.isObject()) {
        setError(error, QStringLiteral("not a JSON object: %1").arg(parseError.errorString()));
        return false;
    }
    const QJsonObject root = doc.object();
    loginCipherKey_ = root.value(QStringLiteral("loginCipherKey"))
                          .toString(QString::fromLatin1(System::kDefaultLoginCipherKey));
    // The key must come to exactly 16 bytes in Latin-1; toLatin1 gives one byte per character, so
    // this is a count of 16 characters.
    if (loginCipherKey_.toLatin1().size() != 16) {
        setError(error, QStringLiteral("loginCipherKey must have 16 characters"));
        return false;
    }
    tokenLifetimeSec_ = root.value(QStringLiteral("tokenLifetimeSec")).toInt(3600);
    const QJsonObject relay = root.value(QStringLiteral("relay")).toObject();
    relayHost_ = relay.value(QStringLiteral("host")).toString(QStringLiteral("127.0.0.1"));
    relayPort_ = relay.value(QStringLiteral("port")).toInt(0);
    playUrlSecret_ = root.value(QStringLiteral("playUrlSecret")).toString();
    enterprises_ = root.value(QStringLiteral("enterprises")).toArray();
    // Only the presence of at least one enterprise is checked; the content of each enterprise is
    // read as it is used.
    if (enterprises_.isEmpty()) {
        setError(error, QStringLiteral("no enterprises"));
        return false;
    }
    return true;
}

// Returns the first enterprise whose "code" matches, or -1 when none does.
int SimFixture::enterpriseIndex(const QString &code) const
{
    for (int i = 0; i < enterprises_.size(); ++i)
        if (enterprises_.at(i).toObject().value(QStringLiteral("code")).toString() == code)
            return i;
    return -1;
}

// With enterprise -1 the enterprise object is empty, so this finds no accounts and returns -1 as
// well.
int SimFixture::accountIndex(int enterprise, const QString &account) const
{
    const QJsonArray accounts = this->enterprise(enterprise).value(QStringLiteral("accounts")).toArray();
    for (int i = 0; i < accounts.size(); ++i)
        if (accounts.at(i).toObject().value(QStringLiteral("account")).toString() == account)
            return i;
    return -1;
}

// QJsonArray::at gives an undefined value for an index out of range, which toObject turns into an
// empty object.
QJsonObject SimFixture::enterprise(int index) const
{
    return enterprises_.at(index).toObject();
}

// An unknown enterprise or account index yields an empty object, not an error.
QJsonObject SimFixture::account(int enterprise, int index) const
{
    return this->enterprise(enterprise).value(QStringLiteral("accounts")).toArray().at(index).toObject();
}

// Once set, this relay address replaces every device's own relayHost and relayPort in deviceItem.
void SimFixture::setRelay(const QString &host, int port)
{
    relayHost_ = host;
    relayPort_ = port;
    relayFixed_ = true;
}

QString SimFixture::signPlayUrl(const QString &host, int port, const QString &sn, int64_t expires,
                                const QString &secret)
{
    const QByteArray message = sn.toUtf8() + '|' + QByteArray::number(static_cast<qlonglong>(expires));
    const QByteArray sign =
        QMessageAuthenticationCode::hash(message, secret.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("zq://%1:%2/%3?expires=%4&sign=%5")
        .arg(host)
        .arg(port)
        .arg(QString::fromUtf8(QUrl::toPercentEncoding(sn)))
        .arg(static_cast<qlonglong>(expires))
        .arg(QString::fromLatin1(sign));
}

// Starts from the fixture's device object, so any field the fixture sets is kept; the fields below
// are then overwritten with defaults or computed values.
QJsonObject SimFixture::deviceItem(int enterprise, const QJsonObject &device, int64_t expires) const
{
    Q_UNUSED(enterprise);
    QJsonObject item = device;  // extra fields (codec, audio, talk, ptz, ...) pass through
    const QString sn = device.value(QStringLiteral("sn")).toString();
    // Without setRelay, a device's own relayHost and relayPort win and the fixture-wide relay is
    // only the fallback.
    const QString host = relayFixed_ ? relayHost_ : device.value(QStringLiteral("relayHost")).toString(relayHost_);
    const int port = relayFixed_ ? relayPort_ : device.value(QStringLiteral("relayPort")).toInt(relayPort_);
    item.insert(QStringLiteral("display"), device.value(QStringLiteral("display")).toBool(true));
    item.insert(QStringLiteral("online"), device.value(QStringLiteral("online")).toBool(true));
    item.insert(QStringLiteral("relayHost"), host);
    item.insert(QStringLiteral("relayPort"), port);
    item.insert(QStringLiteral("playUrl"), signPlayUrl(host, port, sn, expires, playUrlSecret_));
    // Channel lists are rewritten only when the device has a "channel" key, so devices without one
    // get no such field.
    if (device.contains(QStringLiteral("channel"))) {
        QJsonArray channels;
        for (const QJsonValue &value : device.value(QStringLiteral("channel")).toArray()) {
            QJsonObject channel = value.toObject();
            channel.insert(QStringLiteral("display"), channel.value(QStringLiteral("display")).toBool(true));
            // Channel "online" is an integer defaulting to 1, whereas a device's "online" is a
            // boolean defaulting to true.
            channel.insert(QStringLiteral("online"), channel.value(QStringLiteral("online")).toInt(1));
            channels.append(channel);
        }
        item.insert(QStringLiteral("channel"), channels);
    }
    return item;
}

// Every device is listed, including those with "display" false; only storeTree leaves hidden
// devices out.
QJsonArray SimFixture::deviceItems(int enterprise, int64_t expires) const
{
    QJsonArray items;
    for (const QJsonValue &value : this->enterprise(enterprise).value(QStringLiteral("devices")).toArray())
        items.append(deviceItem(enterprise, value.toObject(), expires));
    return items;
}

// Returns the first device with a matching serial number, or an empty object when there is none.
QJsonObject SimFixture::deviceBySn(int enterprise, const QString &sn, int64_t expires) const
{
    for (const QJsonValue &value : this->enterprise(enterprise).value(QStringLiteral("devices")).toArray()) {
        const QJsonObject device = value.toObject();
        if (device.value(QStringLiteral("sn")).toString() == sn)
            return deviceItem(enterprise, device, expires);
    }
    return QJsonObject();
}

// Builds one group and, recursively, its children, each child receiving this group's id as its
// parentId.
QJsonObject SimFixture::groupReply(int enterprise, const QJsonObject &group, const QString &parentId,
                                   const QHash<QString, StoreCounts> &counts) const
{
    QJsonObject reply;
    const QString id = group.value(QStringLiteral("id")).toString();
    reply.insert(QStringLiteral("id"), id);
    reply.insert(QStringLiteral("parentId"), parentId);
    QJsonArray children;
    for (const QJsonValue &child : group.value(QStringLiteral("children")).toArray())
        children.append(groupReply(enterprise, child.toObject(), id, counts));
    reply.insert(QStringLiteral("children"), children);

    QJsonArray stores;
    for (const QJsonValue &value : group.value(QStringLiteral("stores")).toArray()) {
        QJsonObject item = value.toObject();
        // A store with no counted devices gets a default-constructed StoreCounts from
        // QHash::value.
        const StoreCounts c = counts.value(item.value(QStringLiteral("id")).toString());
        item.insert(QStringLiteral("deviceNumber"), c.devices);
        item.insert(QStringLiteral("deviceOnlineNum"), c.devicesOnline);
        item.insert(QStringLiteral("channelNumber"), c.channels);
        item.insert(QStringLiteral("channelOnlineNum"), c.channelsOnline);
        item.insert(QStringLiteral("groupName"), group.value(QStringLiteral("name")).toString());
        stores.append(item);
    }
    QJsonObject context;
    // "omitName" lets a fixture test the client's fallback to the stores' "groupName".
    if (!group.value(QStringLiteral("omitName")).toBool(false))
        context.insert(QStringLiteral("name"), group.value(QStringLiteral("name")).toString());
    context.insert(QStringLiteral("stores"), stores);
    reply.insert(QStringLiteral("context"), context);
    return reply;
}

// Counts are gathered first, keyed by store id, so that groupReply can fill in each store's
// numbers while it walks the tree.
QJsonArray SimFixture::storeTree(int enterprise) const
{
    QHash<QString, StoreCounts> counts;
    for (const QJsonValue &d : this->enterprise(enterprise).value(QStringLiteral("devices")).toArray()) {
        const QJsonObject device = d.toObject();
        // Devices with "display" false add nothing to any count.
        if (!device.value(QStringLiteral("display")).toBool(true))
            continue;
        StoreCounts &c = counts[device.value(QStringLiteral("storeId")).toString()];
        const bool online = device.value(QStringLiteral("online")).toBool(true);
        ++c.devices;
        c.devicesOnline += online ? 1 : 0;
        const QJsonArray channels = device.value(QStringLiteral("channel")).toArray();
        // A device without channels counts as a single channel that is online exactly when the
        // device is.
        if (channels.isEmpty()) {
            ++c.channels;
            c.channelsOnline += online ? 1 : 0;
        }
        // A channel counts as online only when its device is online and its own "online" is 1. An
        // online device with 8 channels, one of them at 0, adds 1 device, 1 online device, 8
        // channels and 7 online channels.
        for (const QJsonValue &ch : channels) {
            ++c.channels;
            c.channelsOnline += (online && ch.toObject().value(QStringLiteral("online")).toInt(1) == 1) ? 1 : 0;
        }
    }
    QJsonArray tree;
    for (const QJsonValue &group : this->enterprise(enterprise).value(QStringLiteral("storeTree")).toArray())
        tree.append(groupReply(enterprise, group.toObject(), QStringLiteral("0"), counts));
    return tree;
}

// Writes a generated fixture with one enterprise, one account, a region and group tree over the
// stores, cameras spread over the stores and one recorder per tenth store.
bool generateFixture(const QString &path, int stores, int cameras, QString *error)
{
    static const char *const kSyllables[] = {"华", "东", "南", "西", "北", "中", "新", "城", "江", "山",
                                             "湖", "海", "天", "和", "平", "安", "明", "光", "长", "宁"};
    const int nSyllables = static_cast<int>(sizeof(kSyllables) / sizeof(kSyllables[0]));
    // Builds a name from two syllables chosen by n modulo 20 and by n divided by 20 modulo 20,
    // then the suffix and n itself. For n 21 both syllables are index 1.
    auto name = [&](int n, const char *suffix) {
        QString text;
        text += QString::fromUtf8(kSyllables[n % nSyllables]);
        text += QString::fromUtf8(kSyllables[(n / nSyllables) % nSyllables]);
        return text + QString::fromUtf8(suffix) + QString::number(n);
    };
    // At least one store is generated, so the modulo over stores below never divides by zero.
    stores = std::max(stores, 1);
    cameras = std::max(cameras, 0);
    const int storesPerGroup = 50;
    const int groupsPerRegion = 10;

    QJsonArray regions;
    QJsonArray region;
    QJsonArray groupStores;
    int groupNo = 0;
    int regionNo = 0;
    auto closeGroup = [&]() {
        if (groupStores.isEmpty())
            return;
        region.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("g%1").arg(groupNo)},
                                  {QStringLiteral("name"), name(groupNo, "片区")},
                                  {QStringLiteral("stores"), groupStores}});
        groupStores = QJsonArray();
        ++groupNo;
    };
    // closeRegion first closes the open group, so a trailing partial group still ends up in the
    // last region.
    auto closeRegion = [&]() {
        closeGroup();
        if (region.isEmpty())
            return;
        regions.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("r%1").arg(regionNo)},
                                   {QStringLiteral("name"), name(regionNo, "大区")},
                                   {QStringLiteral("children"), region}});
        region = QJsonArray();
        ++regionNo;
    };
    // Groups close at 50 stores and regions at 10 groups. With 1201 stores that makes 24 full
    // groups and one group of 1, placed in regions of 10, 10 and 5 groups.
    for (int s = 0; s < stores; ++s) {
        groupStores.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("s%1").arg(s)},
                                       {QStringLiteral("name"), name(s, "门店")}});
        if (groupStores.size() == storesPerGroup) {
            closeGroup();
            if (region.size() == groupsPerRegion)
                closeRegion();
        }
    }
    closeRegion();

    QJsonArray devices;
    // Cameras are spread round-robin over the stores. Every 17th camera, starting with camera 0,
    // is offline, every third uses H265 and every even one has audio. The IP address is taken from
    // the low 24 bits of the camera number.
    for (int c = 0; c < cameras; ++c) {
        const int store = c % stores;
        devices.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("d%1").arg(c)},
                                   {QStringLiteral("sn"), QStringLiteral("BSN%1").arg(c, 8, 10, QLatin1Char('0'))},
                                   {QStringLiteral("name"), name(c, "摄像机")},
                                   {QStringLiteral("storeId"), QStringLiteral("s%1").arg(store)},
                                   {QStringLiteral("type"), QStringLiteral("IPC")},
                                   {QStringLiteral("online"), c % 17 != 0},
                                   {QStringLiteral("ip"), QStringLiteral("10.%1.%2.%3")
                                                              .arg((c >> 16) & 255)
                                                              .arg((c >> 8) & 255)
                                                              .arg(c & 255)},
                                   {QStringLiteral("codec"), c % 3 == 0 ? QStringLiteral("H265") : QStringLiteral("H264")},
                                   {QStringLiteral("audio"), c % 2 == 0}});
    }
    // One recorder with 8 online channels is added for stores 0, 10, 20 and so on, in addition to
    // the requested camera count.
    for (int s = 0; s < stores; s += 10) {
        QJsonArray channels;
        for (int ch = 1; ch <= 8; ++ch)
            channels.append(QJsonObject{{QStringLiteral("chnno"), ch},
                                        {QStringLiteral("name"), name(s * 8 + ch, "通道")},
                                        {QStringLiteral("online"), 1},
                                        {QStringLiteral("ip"), QStringLiteral("172.16.%1.%2").arg(s % 250).arg(ch)}});
        devices.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("nvr%1").arg(s)},
                                   {QStringLiteral("sn"), QStringLiteral("NVR%1").arg(s, 8, 10, QLatin1Char('0'))},
                                   {QStringLiteral("name"), name(s, "录像机")},
                                   {QStringLiteral("storeId"), QStringLiteral("s%1").arg(s)},
                                   {QStringLiteral("type"), QStringLiteral("NVR")},
                                   {QStringLiteral("online"), true},
                                   {QStringLiteral("ip"), QStringLiteral("172.31.%1.%2").arg(s / 250).arg(s % 250)},
                                   {QStringLiteral("channel"), channels}});
    }

    const QJsonArray authorities{QStringLiteral("real_time_video"), QStringLiteral("audio_control"),
                                 QStringLiteral("videotape_manager"), QStringLiteral("video_download"),
                                 QStringLiteral("yuntai_operation"), QStringLiteral("yuntai_preset_position"),
                                 QStringLiteral("video_recording"), QStringLiteral("voice_intercom"),
                                 QStringLiteral("video_carousel_operation_pc")};
    const QJsonObject account{{QStringLiteral("account"), QStringLiteral("bench")},
                              {QStringLiteral("password"), QStringLiteral("bench123")},
                              {QStringLiteral("userId"), QStringLiteral("bench-user")},
                              {QStringLiteral("name"), QStringLiteral("Bench")},
                              {QStringLiteral("navigationStatus"), QStringLiteral("OLD")},
                              {QStringLiteral("authorities"), authorities}};
    const QJsonObject enterprise{{QStringLiteral("code"), QStringLiteral("bench")},
                                 {QStringLiteral("id"), QStringLiteral("ent-bench")},
                                 {QStringLiteral("accounts"), QJsonArray{account}},
                                 {QStringLiteral("storeTree"), regions},
                                 {QStringLiteral("devices"), devices}};
    // The root sets neither loginCipherKey nor tokenLifetimeSec, so parse applies its defaults
    // when the file is loaded.
    const QJsonObject root{{QStringLiteral("relay"), QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                                                {QStringLiteral("port"), 0}}},
                           {QStringLiteral("playUrlSecret"), QStringLiteral("bench-secret")},
                           {QStringLiteral("enterprises"), QJsonArray{enterprise}}};
    QFile file(path);
    const QByteArray data = QJsonDocument(root).toJson(QJsonDocument::Indented);
    // Fails when the file cannot be opened or when fewer bytes are written than the document
    // holds.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        setError(error, QStringLiteral("cannot write %1").arg(path));
        return false;
    }
    return true;
}

} // namespace sim
