// The simulators' world, read from one JSON fixture file (format: sim/fixtures/FORMAT.md):
// enterprises with accounts, permissions and MFA methods, the store tree, devices and
// channels with their play URLs, and the relay. Read once; immutable afterwards, so any
// thread may read it.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace sim {

class SimFixture
{
public:
    // false with a reason in error when the file cannot be read or is not a fixture.
    bool load(const QString &path, QString *error = nullptr);
    bool parse(const QByteArray &json, QString *error = nullptr);

    QString loginCipherKey() const { return loginCipherKey_; }
    int tokenLifetimeSec() const { return tokenLifetimeSec_; }
    // Replaces the fixture's access-token lifetime (seconds, at least 1). Call before the
    // fixture is shared between threads.
    void setTokenLifetimeSec(int seconds) { tokenLifetimeSec_ = seconds > 0 ? seconds : 1; }
    QString relayHost() const { return relayHost_; }
    int relayPort() const { return relayPort_; }
    // Points every device's relay and play URL at host:port, whatever the fixture or a
    // device names: used when the device simulator runs in the same process on a port
    // chosen at run time. Call before the fixture is shared between threads.
    void setRelay(const QString &host, int port);
    // Shared with the device simulator: play URLs are signed with it.
    QString playUrlSecret() const { return playUrlSecret_; }

    const QJsonArray &enterprises() const { return enterprises_; }
    // Index into enterprises() of the code, or -1.
    int enterpriseIndex(const QString &code) const;
    // Index into the enterprise's "accounts", or -1.
    int accountIndex(int enterprise, const QString &account) const;
    QJsonObject enterprise(int index) const;
    QJsonObject account(int enterprise, int index) const;

    // The platform's device item (display true, play URL signed to expire at expires).
    QJsonObject deviceItem(int enterprise, const QJsonObject &device, int64_t expires) const;
    // The device list reply's items for an enterprise.
    QJsonArray deviceItems(int enterprise, int64_t expires) const;
    // The item of the serial number, or an empty object.
    QJsonObject deviceBySn(int enterprise, const QString &sn, int64_t expires) const;
    // The store tree reply (array of top-level groups) with counts from the devices.
    QJsonArray storeTree(int enterprise) const;

    // "zq://host:port/<sn>?expires=<unix>&sign=<hex HMAC-SHA256(secret, "<sn>|<expires>")>".
    static QString signPlayUrl(const QString &host, int port, const QString &sn, int64_t expires,
                               const QString &secret);

private:
    struct StoreCounts {
        int devices = 0;
        int devicesOnline = 0;
        int channels = 0;
        int channelsOnline = 0;
    };
    QJsonObject groupReply(int enterprise, const QJsonObject &group, const QString &parentId,
                           const QHash<QString, StoreCounts> &counts) const;

    QString loginCipherKey_;
    int tokenLifetimeSec_ = 3600;
    QString relayHost_;
    int relayPort_ = 0;
    bool relayFixed_ = false;  // setRelay was called: per-device relays are ignored
    QString playUrlSecret_;
    QJsonArray enterprises_;
};

// Writes a large fixture for benchmarks: one enterprise "bench" (account "bench",
// password "bench123", every permission), stores in two levels of groups and cameras
// spread over them, every tenth store with a recorder of 8 channels. false on a write
// failure.
bool generateFixture(const QString &path, int stores, int cameras, QString *error = nullptr);

} // namespace sim
