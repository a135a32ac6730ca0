// The device cache: recorder-channel links, merges of later loads into the same node
// objects, and single-device refreshes from a reply.
#include "halvex/platform/DeviceManager.h"
#include "tests/WaitScale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using NodePtr = DeviceManager::NodePtr;

QString item(const QString &fields)
{
    return QStringLiteral("{\"display\":true,\"storeId\":\"s1\",\"online\":true,") + fields + QLatin1Char('}');
}

QString list(const QStringList &items)
{
    return QStringLiteral("{\"content\":[") + items.join(QLatin1Char(',')) + QStringLiteral("]}");
}

QStringList ids(const DeviceManager::NodeList &nodes)
{
    QStringList out;
    for (const NodePtr &n : nodes)
        out << n->id();
    return out;
}

NodePtr find(const DeviceManager &devices, const QString &store, const QString &id)
{
    NodePtr found;
    int calls = 0;
    devices.findDevice(store, id, [&](const NodePtr &n) {
        found = n;
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    return found;
}

// Store s1: cameras A (ip .1), B (ip .2), C (no ip); recorder N1 with channels .1, no ip,
// .9; recorder N2 with a channel .1 too (N1 comes first and gives its channel to A).
const QStringList kFirstLoad = {
    item(R"("id":"A","name":"Alpha","sn":"SA","ip":"10.0.0.1","playUrl":"zq://a/1")"),
    item(R"("id":"N1","name":"Rec1","sn":"SN1","ip":"10.0.0.100","playUrl":"zq://n1/1","channel":[)"
         R"({"display":true,"chnno":1,"online":1,"ip":"10.0.0.1"},)"
         R"({"display":true,"chnno":2,"online":1,"ip":""},)"
         R"({"display":true,"chnno":3,"online":1,"ip":"10.0.0.9"}])"),
    item(R"("id":"B","name":"Beta","sn":"SB","ip":"10.0.0.2")"),
    item(R"("id":"C","name":"Gamma","sn":"SC","ip":"")"),
    item(R"("id":"N2","name":"Rec2","sn":"SN2","channel":[{"display":true,"chnno":1,"online":1,"ip":"10.0.0.1"}])"),
    R"({"display":true,"id":"X","storeId":"s2","name":"Other"})",
    R"({"display":false,"id":"H","storeId":"s1"})",
};

// The ways a reply comes in: text, UTF-8 bytes, and the platform client's own body (taken
// over; with spare capacity for the parser's padding, or without, when it is made).
enum class Entry { Text, Bytes, ReplyWithRoom, ReplyWithoutRoom };
const Entry kEntries[] = {Entry::Text, Entry::Bytes, Entry::ReplyWithRoom, Entry::ReplyWithoutRoom};

const char *entryName(Entry entry)
{
    switch (entry) {
    case Entry::Text:
        return "text";
    case Entry::Bytes:
        return "bytes";
    case Entry::ReplyWithRoom:
        return "reply with room";
    case Entry::ReplyWithoutRoom:
        return "reply without room";
    }
    return "";
}

void load(DeviceManager &devices, const QString &body, Entry entry)
{
    const QByteArray utf8 = body.toUtf8();
    switch (entry) {
    case Entry::Text:
        devices.parseAllDevices(body);
        return;
    case Entry::Bytes:
        devices.parseAllDevices(utf8);
        return;
    case Entry::ReplyWithRoom: {
        std::string reply;
        reply.reserve(static_cast<size_t>(utf8.size()) + 64);
        reply.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
        devices.parseAllDevicesUtf8(std::move(reply));
        return;
    }
    case Entry::ReplyWithoutRoom: {
        std::string reply(utf8.constData(), static_cast<size_t>(utf8.size()));
        reply.shrink_to_fit();
        devices.parseAllDevicesUtf8(std::move(reply));
        return;
    }
    }
}

TEST(DeviceManagerTest, FirstLoadLinksChannelsByIp)
{
    for (Entry entry : kEntries) {
        SCOPED_TRACE(entryName(entry));
        DeviceManager devices;
        load(devices, list(kFirstLoad), entry);
        DeviceManager::NodeList s1;
        devices.devicesOfStore(QStringLiteral("s1"), s1);
        EXPECT_EQ(ids(s1), (QStringList{"A", "B", "C", "N1#2", "N1#3", "N2#1"}));
        const NodePtr a = find(devices, QStringLiteral("s1"), QStringLiteral("A"));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->nvrChannel(), nullptr);
        EXPECT_EQ(a->nvrChannel()->id(), QStringLiteral("N1#1"));
        EXPECT_EQ(find(devices, QStringLiteral("s1"), QStringLiteral("C"))->nvrChannel(), nullptr);
        EXPECT_EQ(find(devices, QStringLiteral("s1"), QStringLiteral("N1#1")), nullptr);  // linked, not listed
        EXPECT_EQ(find(devices, QStringLiteral("s9"), QStringLiteral("A")), nullptr);
        DeviceManager::NodeList s2{a};
        devices.devicesOfStore(QStringLiteral("s2"), s2);
        EXPECT_EQ(ids(s2), (QStringList{"X"}));
        DeviceManager::NodeList unknown{a};
        devices.devicesOfStore(QStringLiteral("nope"), unknown);
        EXPECT_EQ(unknown.size(), 1u);
    }
}

TEST(DeviceManagerTest, BadRepliesLeaveTheCache)
{
    for (Entry entry : kEntries) {
        DeviceManager devices;
        devices.parseAllDevices(list(kFirstLoad));
        // The last, "{\"content\":[", ends where only the parser's padding follows.
        for (const char *body : {"not json", "[]", "{\"items\":[]}", "{\"content\":{}}", "{\"content\":[1,2]}",
                                 "{\"content\":["}) {
            SCOPED_TRACE(std::string(entryName(entry)) + ": " + body);
            load(devices, QString::fromLatin1(body), entry);
            DeviceManager::NodeList s1;
            devices.devicesOfStore(QStringLiteral("s1"), s1);
            EXPECT_EQ(s1.size(), 6u);
        }
    }
}

// Which items a list keeps and under which store: the first "display" must be the
// boolean true, the first "storeId" names the store (anything but a string names the
// empty one), and what is not an object is skipped.
TEST(DeviceManagerTest, ListItemsKeptAndGroupedAsTheReaderReadsThem)
{
    for (Entry entry : kEntries) {
        SCOPED_TRACE(entryName(entry));
        DeviceManager devices;
        load(devices,
             list({R"({"display":true,"id":"a","storeId":"s1"})", R"({"display":false,"id":"b","storeId":"s1"})",
                   R"({"display":"true","id":"c","storeId":"s1"})", R"({"display":1,"id":"d","storeId":"s1"})",
                   R"({"id":"e","storeId":"s1"})", R"({"display":true,"display":false,"id":"f","storeId":"s1"})",
                   R"({"display":false,"display":true,"id":"g","storeId":"s1"})",
                   R"({"display":true,"id":"h","storeId":7})", R"({"display":true,"id":"i","storeId":null})",
                   R"({"display":true,"id":"j"})", R"({"display":true,"id":"k","storeId":"s2","storeId":"s1"})",
                   "1", R"("x")", "[]", "null", R"({"display":true,"id":"l","storeId":"s1"})"}),
             entry);
        const struct {
            const char *store;
            QStringList ids;
        } expected[] = {{"s1", {"a", "f", "l"}}, {"", {"h", "i", "j"}}, {"s2", {"k"}}};
        for (const auto &e : expected) {
            SCOPED_TRACE(e.store);
            DeviceManager::NodeList nodes;
            devices.devicesOfStore(QString::fromLatin1(e.store), nodes);
            EXPECT_EQ(ids(nodes), e.ids);
        }
    }
}

TEST(DeviceManagerTest, LaterLoadsUpdateNodesInPlace)
{
    DeviceManager devices;
    devices.parseAllDevices(list(kFirstLoad));
    const NodePtr a = find(devices, QStringLiteral("s1"), QStringLiteral("A"));
    const NodePtr b = find(devices, QStringLiteral("s1"), QStringLiteral("B"));
    const NodePtr link = a->nvrChannel();
    ASSERT_NE(link, nullptr);
    // What the operator and the video engine put on the camera.
    a->setVideoStatus(DeviceNode::Opened);
    a->setCredentials(QStringLiteral("admin"), QStringLiteral("secret"));
    a->setFullName(QStringLiteral("Store_Alpha"));

    // A renamed with a new play URL, the recorder's URL changed, B now at .9 (recorded by
    // N1#3 for the first time), C gone, D new.
    devices.parseAllDevices(list({
        item(R"("id":"A","name":"Alpha 2","sn":"SA","ip":"10.0.0.1","playUrl":"zq://a/2")"),
        item(R"("id":"N1","name":"Rec1","sn":"SN1","playUrl":"zq://n1/2","channel":[)"
             R"({"display":true,"chnno":1,"online":1,"ip":"10.0.0.1"},)"
             R"({"display":true,"chnno":2,"online":1,"ip":""},)"
             R"({"display":true,"chnno":3,"online":1,"ip":"10.0.0.9"}])"),
        item(R"("id":"B","name":"Beta","sn":"SB","ip":"10.0.0.9")"),
        item(R"("id":"D","name":"Delta","sn":"SD","ip":"10.0.0.4")"),
    }));

    DeviceManager::NodeList s1;
    devices.devicesOfStore(QStringLiteral("s1"), s1);
    EXPECT_EQ(ids(s1), (QStringList{"A", "B", "C", "N1#2", "N1#3", "N2#1", "D"}));
    EXPECT_EQ(find(devices, QStringLiteral("s1"), QStringLiteral("A")), a);
    const auto d = a->data();
    EXPECT_EQ(d->name, QStringLiteral("Alpha 2"));
    EXPECT_EQ(d->playUrl, QStringLiteral("zq://a/2"));
    EXPECT_EQ(d->videoStatus, DeviceNode::Opened);
    EXPECT_EQ(d->user, QStringLiteral("admin"));
    EXPECT_EQ(d->password, QStringLiteral("secret"));
    EXPECT_EQ(d->fullName, QStringLiteral("Store_Alpha"));
    // The same link object, refreshed.
    EXPECT_EQ(a->nvrChannel(), link);
    EXPECT_EQ(link->data()->playUrl, QStringLiteral("zq://n1/2"));
    // A link found by a later load is kept, not lost.
    ASSERT_NE(b->nvrChannel(), nullptr);
    EXPECT_EQ(b->nvrChannel()->id(), QStringLiteral("N1#3"));
}

// Everything a merge can set on the store's nodes (and their links), one line per node.
QStringList describeStore(const DeviceManager &devices, const QString &store)
{
    auto line = [](const NodePtr &n) {
        const auto d = n->data();
        return QStringList{d->id, d->name, d->playUrl, d->sn, d->deviceSn, d->ip, QString::number(d->online),
                           QString::number(d->type), d->relayHost, QString::number(d->relayPort), d->user,
                           QString::number(d->videoStatus)}
            .join(QLatin1Char('|'));
    };
    DeviceManager::NodeList nodes;
    devices.devicesOfStore(store, nodes);
    QStringList out;
    for (const NodePtr &n : nodes) {
        out << line(n);
        if (const NodePtr link = n->nvrChannel())
            out << QStringLiteral("  link ") + line(link);
    }
    return out;
}

// A platform that signs play URLs per request sends a new URL for every camera on every
// refresh and nothing else new: the cached nodes take the URLs in place, exactly as a
// merge of the whole list would leave them, and a tree built from the cache need not be
// built again.
TEST(DeviceManagerTest, PlayUrlsSignedAnewAreTakenInPlace)
{
    QStringList signedAnew = kFirstLoad;
    signedAnew[0].replace(QStringLiteral("zq://a/1"), QStringLiteral("zq://a/2"));
    signedAnew[1].replace(QStringLiteral("zq://n1/1"), QStringLiteral("zq://n1/2"));
    signedAnew[3].replace(QStringLiteral(R"("ip":"")"), QStringLiteral(R"("ip":"","playUrl":"zq://c/1")"));

    DeviceManager devices;
    devices.parseAllDevices(list(kFirstLoad));
    const NodePtr a = find(devices, QStringLiteral("s1"), QStringLiteral("A"));
    const NodePtr link = a->nvrChannel();
    const NodePtr n12 = find(devices, QStringLiteral("s1"), QStringLiteral("N1#2"));
    ASSERT_TRUE(a && link && n12);
    a->setVideoStatus(DeviceNode::Opened);
    a->setCredentials(QStringLiteral("admin"), QStringLiteral("secret"));
    const uint64_t changes = devices.changes();

    devices.parseAllDevices(list(signedAnew));
    EXPECT_EQ(find(devices, QStringLiteral("s1"), QStringLiteral("A")), a);
    EXPECT_EQ(a->nvrChannel(), link);
    EXPECT_EQ(find(devices, QStringLiteral("s1"), QStringLiteral("N1#2")), n12);
    EXPECT_EQ(a->data()->playUrl, QStringLiteral("zq://a/2"));
    EXPECT_EQ(link->data()->playUrl, QStringLiteral("zq://n1/2"));
    EXPECT_EQ(n12->data()->playUrl, QStringLiteral("zq://n1/2"));
    EXPECT_EQ(find(devices, QStringLiteral("s1"), QStringLiteral("C"))->data()->playUrl, QStringLiteral("zq://c/1"));
    EXPECT_EQ(a->data()->user, QStringLiteral("admin"));
    EXPECT_EQ(a->data()->videoStatus, DeviceNode::Opened);
    EXPECT_EQ(devices.changes(), changes);

    // As a merge of the whole list leaves them (the same local state set on both).
    DeviceManager whole;
    whole.parseAllDevices(list(kFirstLoad));
    const NodePtr wholeA = find(whole, QStringLiteral("s1"), QStringLiteral("A"));
    wholeA->setVideoStatus(DeviceNode::Opened);
    wholeA->setCredentials(QStringLiteral("admin"), QStringLiteral("secret"));
    // The same list with its members in another order: not recognised as signed anew.
    QStringList reordered = signedAnew;
    reordered[0] = item(R"("ip":"10.0.0.1","playUrl":"zq://a/2","id":"A","name":"Alpha","sn":"SA")");
    whole.parseAllDevices(list(reordered));
    EXPECT_NE(whole.changes(), changes);
    EXPECT_EQ(describeStore(devices, QStringLiteral("s1")), describeStore(whole, QStringLiteral("s1")));
    EXPECT_EQ(describeStore(devices, QStringLiteral("s2")), describeStore(whole, QStringLiteral("s2")));

    // A camera added after its recorder channel was cached on its own: the camera holds a
    // newer node of that channel as its link, the older one stays in the entry. New URLs
    // reach the link, as a merge would, not the older node.
    const QString recorder = QStringLiteral(R"({"display":true,"storeId":"s3","id":"N3","playUrl":"zq://n3/%1",)"
                                            R"("channel":[{"display":true,"chnno":1,"online":1,"ip":"10.3.0.1"}]})");
    const QString camera = QStringLiteral(R"({"display":true,"storeId":"s3","id":"E","ip":"10.3.0.1","playUrl":"zq://e/1"})");
    DeviceManager history[2];
    for (DeviceManager &h : history) {
        h.parseAllDevices(list({recorder.arg(1)}));
        h.parseAllDevices(list({camera, recorder.arg(1)}));
    }
    const uint64_t before = history[0].changes();
    history[0].parseAllDevices(list({camera, recorder.arg(2)}));
    EXPECT_EQ(history[0].changes(), before);  // taken in place
    // The same list with the recorder's members in another order: merged whole.
    history[1].parseAllDevices(list({camera, QStringLiteral(R"({"playUrl":"zq://n3/2","display":true,"storeId":"s3",)"
                                                            R"("id":"N3","channel":[{"display":true,"chnno":1,)"
                                                            R"("online":1,"ip":"10.3.0.1"}]})")}));
    const NodePtr e = find(history[0], QStringLiteral("s3"), QStringLiteral("E"));
    ASSERT_TRUE(e && e->nvrChannel());
    EXPECT_EQ(e->nvrChannel()->data()->playUrl, QStringLiteral("zq://n3/2"));
    EXPECT_EQ(describeStore(history[0], QStringLiteral("s3")), describeStore(history[1], QStringLiteral("s3")));

    // A rename besides new URLs is a change of the tree: merged whole.
    QStringList renamed = signedAnew;
    renamed[2].replace(QStringLiteral("Beta"), QStringLiteral("Beta 2"));
    renamed[0].replace(QStringLiteral("zq://a/2"), QStringLiteral("zq://a/3"));
    devices.parseAllDevices(list(renamed));
    EXPECT_NE(devices.changes(), changes);
    EXPECT_EQ(find(devices, QStringLiteral("s1"), QStringLiteral("B"))->name(), QStringLiteral("Beta 2"));
    EXPECT_EQ(a->data()->playUrl, QStringLiteral("zq://a/3"));
}

TEST(DeviceManagerTest, SingleDeviceReplies)
{
    DeviceManager devices;
    devices.parseAllDevices(list(kFirstLoad));
    const NodePtr a = find(devices, QStringLiteral("s1"), QStringLiteral("A"));
    const NodePtr link = a->nvrChannel();
    const NodePtr standalone = find(devices, QStringLiteral("s1"), QStringLiteral("N1#3"));
    ASSERT_NE(standalone, nullptr);
    a->setCredentials(QStringLiteral("admin"), QStringLiteral("secret"));
    a->setFullName(QStringLiteral("Store_Alpha"));

    const QString camera = item(R"("id":"A","name":"Alpha","sn":"SA","ip":"10.0.0.1","playUrl":"zq://a/fresh")");
    const QString recorder = item(R"("id":"N1","sn":"SN1","playUrl":"zq://n1/fresh","channel":[)"
                                  R"({"display":true,"chnno":1,"online":1,"ip":"10.0.0.1"},)"
                                  R"({"display":true,"chnno":3,"online":1,"ip":"10.0.0.9"}])");
    struct Case {
        const char *label;
        QString sn;
        int channel;
        int status;
        QString body;
        bool keepVideoStatus;
        NodePtr expected;
        const char *playUrl;
    };
    const Case cases[] = {
        {"other status", "SA", 0, 404, camera, true, nullptr, nullptr},
        {"not json", "SA", 0, 200, "<html>", true, nullptr, nullptr},
        {"display false", "SA", 0, 200, R"({"display":false,"id":"A","sn":"SA","storeId":"s1"})", true, nullptr, nullptr},
        {"serial mismatch", "SX", 0, 200, camera, true, nullptr, nullptr},
        {"not cached", "SZ", 0, 200, item(R"("id":"Z","sn":"SZ")"), true, nullptr, nullptr},
        {"channel not found", "SN1", 7, 200, recorder, true, nullptr, nullptr},
        {"camera, keep video state", "SA", 0, 200, camera, true, a, "zq://a/fresh"},
        {"camera, reset video state", "SA", 0, 200, camera, false, a, "zq://a/fresh"},
        {"linked recorder channel", "SN1", 1, 200, recorder, false, link, "zq://n1/fresh"},
        {"listed recorder channel", "SN1", 3, 200, recorder, true, standalone, "zq://n1/fresh"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        a->setVideoStatus(DeviceNode::Opened);
        const NodePtr got = devices.applyDeviceReply(c.sn, c.channel, c.status, c.body, c.keepVideoStatus);
        EXPECT_EQ(got, c.expected);
        if (!got)
            continue;
        EXPECT_EQ(got->data()->playUrl, QString::fromLatin1(c.playUrl));
    }
    const auto d = a->data();
    EXPECT_EQ(d->videoStatus, DeviceNode::Opened);
    EXPECT_EQ(d->user, QStringLiteral("admin"));
    EXPECT_EQ(d->fullName, QStringLiteral("Store_Alpha"));
    EXPECT_EQ(a->nvrChannel(), link);
    EXPECT_EQ(devices.applyDeviceReply(QStringLiteral("SA"), 0, 200, camera, false)->videoStatus(), 0);
}

// Full loads and single-device refreshes overlap in the program (different queues).
TEST(DeviceManagerTest, LoadsAndRefreshesOverlap)
{
    DeviceManager devices;
    const QString body = list(kFirstLoad);
    devices.parseAllDevices(body);
    const NodePtr a = find(devices, QStringLiteral("s1"), QStringLiteral("A"));
    std::atomic<bool> stop{false};
    // Two lists in turn, so that every load merges (a list equal to the last one merged
    // is skipped whole and would leave nothing to overlap with).
    QStringList second = kFirstLoad;
    second[2] = item(R"("id":"B","name":"Beta","sn":"SB","ip":"10.0.0.2","playUrl":"zq://b/2")");
    const QString otherBody = list(second);
    // Refreshes made after the first load began; half way through its loads the loader
    // waits for some, so the two interleave also when one thread is not scheduled for a
    // while (a busy machine) and the other would otherwise run alone from start to end.
    std::atomic<bool> loading{false};
    std::atomic<int> amidLoads{0};
    bool interleaved = true;
    std::thread loader([&] {
        for (int i = 0; i < 50; ++i) {
            loading = true;
            devices.parseAllDevices(i % 2 ? otherBody : body);
            if (i == 24) {
                const auto until = std::chrono::steady_clock::now() + halvextest::scaled(std::chrono::seconds(20));
                while (amidLoads < 3 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                interleaved = amidLoads >= 3;
            }
        }
        stop = true;
    });
    const QString camera = item(R"("id":"A","name":"Alpha","sn":"SA","ip":"10.0.0.1","playUrl":"zq://a/fresh")");
    int refreshed = 0;
    while (!stop) {
        const bool amid = loading;
        if (devices.applyDeviceReply(QStringLiteral("SA"), 0, 200, camera, true) == a) {
            ++refreshed;
            if (amid)
                ++amidLoads;
        }
        a->setVideoStatus(refreshed & 1);
        DeviceManager::NodeList s1;
        devices.devicesOfStore(QStringLiteral("s1"), s1);
        for (const NodePtr &n : s1)
            (void)n->data()->playUrl.size();
    }
    loader.join();
    EXPECT_TRUE(interleaved) << "no refresh between the loads";
    EXPECT_EQ(find(devices, QStringLiteral("s1"), QStringLiteral("A")), a);
}

} // namespace
