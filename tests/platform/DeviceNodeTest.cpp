// DeviceNode: the readers of platform items (one table of items and expected fields),
// copies, the saved form and concurrent use of one node.
#include "halvex/platform/DeviceNode.h"

#include <QJsonObject>

#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <thread>

namespace {

// ok is what parseDevice returned; the node is made before parsing, so it is there even when the
// item is refused.
struct ParsedItem {
    bool ok = false;
    std::shared_ptr<DeviceNode> node;
};

// A fresh DOM parser per call; a JSON parse failure is reported as a test failure with the text,
// and the element is then still handed to parseDevice as a Device item.
ParsedItem parseDeviceJson(const std::string &json)
{
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    EXPECT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
    ParsedItem out;
    out.node = std::make_shared<DeviceNode>();
    out.ok = out.node->parseDevice(doc, DeviceNode::Device);
    return out;
}

// Expected fields for one accepted item; sid is checked against both parentId and sid, sn against
// both sn and deviceSn, and channels is the number of child nodes.
struct Expected {
    int type;
    const char *id;
    const char *sid;
    const char *name;
    const char *sn;
    const char *deviceType;
    int online;
    int relayPort;
    const char *ip;
    int channelNumber;
    int channelOnlineNum;
    size_t channels;
};

struct DeviceCase {
    const char *label;
    std::string json;
    bool ok;
    Expected expected;
};

TEST(DeviceNodeTest, ParseDeviceItems)
{
    // Carries every field the reader takes, so the first row checks a complete camera: type 6,
    // online true read as 1, relayPort 17554.
    const std::string full =
        R"({"display":true,"id":"d1","storeId":"s1","name":"收银台","sn":"SN1","type":"IPC","online":true,)"
        R"("playUrl":"zq://h:1/SN1","relayHost":"relay","relayPort":17554,"ip":"10.0.0.1"})";
    // From the rows: display must be the boolean true and its first occurrence counts; online
    // reads 1 only for true and 2 otherwise; relayPort is taken only from a JSON integer that
    // fits, so 8000.0, "8000" and 2^64-1 all read 0; a channel field that is not a non-empty array
    // leaves the item a camera (type 6), while one with entries makes it a recorder (type 5). In
    // the online recorder, channelNumber 5 counts all five array entries, the bare 7 included,
    // while only three displayed objects become channels; the offline recorder gets
    // channelOnlineNum 0 though both channels report 1.
    const DeviceCase cases[] = {
        {"complete camera", full, true, {6, "d1", "s1", "收银台", "SN1", "IPC", 1, 17554, "10.0.0.1", 0, 0, 0}},
        {"display false", R"({"display":false,"id":"d1"})", false, {}},
        {"display missing", R"({"id":"d1"})", false, {}},
        {"display the string true", R"({"display":"true","id":"d1"})", false, {}},
        {"display the number 1", R"({"display":1,"id":"d1"})", false, {}},
        {"not an object", R"([{"display":true}])", false, {}},
        {"empty channel array stays a device", R"({"display":true,"id":"d2","channel":[]})", true,
         {6, "d2", "", "", "", "", 2, 0, "", 0, 0, 0}},
        {"channel object", R"({"display":true,"id":"d3","channel":{"chnno":1}})", true,
         {6, "d3", "", "", "", "", 2, 0, "", 0, 0, 0}},
        {"relayPort real", R"({"display":true,"relayPort":8000.0})", true, {6, "", "", "", "", "", 2, 0, "", 0, 0, 0}},
        {"relayPort digits text", R"({"display":true,"relayPort":"8000"})", true,
         {6, "", "", "", "", "", 2, 0, "", 0, 0, 0}},
        {"relayPort beyond 64 bits signed", R"({"display":true,"relayPort":18446744073709551615})", true,
         {6, "", "", "", "", "", 2, 0, "", 0, 0, 0}},
        {"online the number 1", R"({"display":true,"online":1})", true, {6, "", "", "", "", "", 2, 0, "", 0, 0, 0}},
        {"first duplicate key counts", R"({"display":true,"name":"first","name":"second","display":false})", true,
         {6, "", "", "first", "", "", 2, 0, "", 0, 0, 0}},
        {"wrong types read empty", R"({"display":true,"id":12,"storeId":null,"name":["x"],"sn":{},"ip":true})", true,
         {6, "", "", "", "", "", 2, 0, "", 0, 0, 0}},
        {"online recorder", R"({"display":true,"id":"n1","storeId":"s1","sn":"NVR1","online":true,"channel":[)"
                            R"({"display":true,"chnno":1,"name":"前台","online":1,"ip":"10.0.0.21"},)"
                            R"({"display":true,"chnno":2,"name":"后厨","online":0},)"
                            R"({"display":false,"chnno":3,"online":1},)"
                            R"({"display":true,"chnno":12,"online":true,"sn":"CH12"},)"
                            R"(7]})",
         true, {5, "n1", "s1", "", "NVR1", "", 1, 0, "", 5, 1, 3}},
        {"offline recorder", R"({"display":true,"id":"n2","online":false,"channel":[)"
                             R"({"display":true,"chnno":1,"online":1},{"display":true,"chnno":2,"online":1}]})",
         true, {5, "n2", "", "", "", "", 2, 0, "", 2, 0, 2}},
    };
    for (const DeviceCase &c : cases) {
        SCOPED_TRACE(c.label);
        const ParsedItem parsed = parseDeviceJson(c.json);
        // ASSERT ends the whole test at the first row whose acceptance differs, so later rows are
        // not checked after such a mismatch.
        ASSERT_EQ(parsed.ok, c.ok);
        if (!c.ok)
            continue;
        const auto d = parsed.node->data();
        const Expected &e = c.expected;
        EXPECT_EQ(d->type, e.type);
        EXPECT_EQ(d->id, QString::fromUtf8(e.id));
        EXPECT_EQ(d->parentId, QString::fromUtf8(e.sid));
        EXPECT_EQ(d->sid, QString::fromUtf8(e.sid));
        EXPECT_EQ(d->name, QString::fromUtf8(e.name));
        EXPECT_EQ(d->sn, QString::fromUtf8(e.sn));
        EXPECT_EQ(d->deviceSn, QString::fromUtf8(e.sn));
        EXPECT_EQ(d->deviceType, QString::fromUtf8(e.deviceType));
        EXPECT_EQ(d->online, e.online);
        EXPECT_EQ(d->relayPort, e.relayPort);
        EXPECT_EQ(d->ip, QString::fromUtf8(e.ip));
        EXPECT_EQ(d->channelNumber, e.channelNumber);
        EXPECT_EQ(d->channelOnlineNum, e.channelOnlineNum);
        EXPECT_EQ(parsed.node->channels().size(), e.channels);
        // Every accepted item is expected to start with these defaults, whatever the JSON holds.
        EXPECT_EQ(d->user, QStringLiteral("guest"));
        EXPECT_EQ(d->videoStatus, 0);
        EXPECT_EQ(d->loopMethod, 0);
    }
}

TEST(DeviceNodeTest, RecorderChannelsTakeTheirDevicesFields)
{
    // A recorder with three displayed channels; the checks below show which fields a channel takes
    // from its own entry and which from the recorder.
    const ParsedItem parsed = parseDeviceJson(
        R"({"display":true,"id":"n1","storeId":"s1","sn":"NVR1","online":true,"playUrl":"zq://r:9/NVR1",)"
        R"("relayHost":"r","relayPort":9,"channel":[)"
        R"({"display":true,"chnno":1,"name":"前台","online":1,"ip":"10.0.0.21"},)"
        R"({"display":true,"chnno":2,"name":"后厨","online":0},)"
        R"({"display":true,"chnno":12,"online":true,"sn":"CH12"}]})");
    ASSERT_TRUE(parsed.ok);
    const auto channels = parsed.node->channels();
    ASSERT_EQ(channels.size(), 3u);
    struct Row {
        const char *id;
        const char *name;
        int chnno;
        int online;
        const char *sn;
        const char *ip;
    };
    // Ids are the recorder id, '#', then chnno; a channel's sn is its own when given (CH12),
    // otherwise the recorder's; online 1 reads 1, while 0 and true both read 2.
    const Row rows[] = {
        {"n1#1", "前台", 1, 1, "NVR1", "10.0.0.21"},
        {"n1#2", "后厨", 2, 2, "NVR1", ""},
        {"n1#12", "12", 12, 2, "CH12", ""},  // no name: the number; boolean online reads 0
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].id);
        const auto d = channels[i]->data();
        // Type 7 marks a recorder channel; parentId, sid, deviceSn, playUrl and the relay fields
        // all come from the recorder item, so every channel of one recorder shares one play URL.
        EXPECT_EQ(d->type, 7);
        EXPECT_EQ(d->id, QString::fromUtf8(rows[i].id));
        EXPECT_EQ(d->name, QString::fromUtf8(rows[i].name));
        EXPECT_EQ(d->chnno, rows[i].chnno);
        EXPECT_EQ(d->online, rows[i].online);
        EXPECT_EQ(d->sn, QString::fromUtf8(rows[i].sn));
        EXPECT_EQ(d->ip, QString::fromUtf8(rows[i].ip));
        EXPECT_EQ(d->parentId, QStringLiteral("n1"));
        EXPECT_EQ(d->sid, QStringLiteral("s1"));
        EXPECT_EQ(d->deviceSn, QStringLiteral("NVR1"));
        EXPECT_EQ(d->playUrl, QStringLiteral("zq://r:9/NVR1"));
        EXPECT_EQ(d->relayHost, QStringLiteral("r"));
        EXPECT_EQ(d->relayPort, 9);
    }
    // Search keys are made from the channel's name: the full syllables and their initials.
    EXPECT_EQ(channels[0]->data()->pinyinFull, QStringLiteral("qiantai"));
    EXPECT_EQ(channels[0]->data()->pinyinInitials, QStringLiteral("qt"));
}

TEST(DeviceNodeTest, ParseStoreReadsCountsAndKeys)
{
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    // Counts are read only from JSON integers: 2.0 and "5" both leave 0 while 3 and 4 are taken,
    // and display false does not stop a store from being read.
    ASSERT_EQ(parser.parse(std::string(R"({"id":"s1","name":"上海店","deviceNumber":3,"deviceOnlineNum":2.0,)"
                                       R"("channelNumber":"5","channelOnlineNum":4,"display":false})"))
                  .get(doc),
              simdjson::SUCCESS);
    DeviceNode store;
    store.parseStore(doc);
    const auto d = store.data();
    EXPECT_EQ(d->id, QStringLiteral("s1"));
    EXPECT_EQ(d->name, QStringLiteral("上海店"));
    EXPECT_EQ(d->deviceNumber, 3);
    EXPECT_EQ(d->deviceOnlineNum, 0);
    EXPECT_EQ(d->channelNumber, 0);
    EXPECT_EQ(d->channelOnlineNum, 4);
    EXPECT_EQ(d->pinyinFull, QStringLiteral("shanghaidian"));
    EXPECT_EQ(d->pinyinInitials, QStringLiteral("shd"));
}

// Builds a camera through update with local state set (video status, loop method 1, full name,
// credentials, an old play URL), so the copy and update checks can tell what each operation keeps
// or replaces.
std::shared_ptr<DeviceNode> camera(const QString &id, const QString &name, int videoStatus)
{
    auto node = std::make_shared<DeviceNode>();
    node->update([&](DeviceNodeData &d) {
        d.type = DeviceNode::Device;
        d.id = id;
        d.name = name;
        d.videoStatus = videoStatus;
        d.loopMethod = 1;
        d.fullName = QStringLiteral("store_") + name;
        d.user = QStringLiteral("admin");
        d.password = QStringLiteral("pw");
        d.playUrl = QStringLiteral("zq://old");
    });
    return node;
}

TEST(DeviceNodeTest, CopiesAndPlatformUpdates)
{
    auto source = camera(QStringLiteral("d1"), QStringLiteral("new"), 1);
    auto channel = camera(QStringLiteral("n1#1"), QStringLiteral("ch"), 0);
    source->linkNvrChannel(channel);
    source->setChannels({camera(QStringLiteral("c"), QStringLiteral("c"), 1)});

    // copyFrom: everything but loopMethod and the link; videoStatus only when asked;
    // channels as new copies.
    auto target = camera(QStringLiteral("d0"), QStringLiteral("old"), 0);
    target->setLoopMethod(0);
    // With false the target keeps its own video status 0 and loop method 0, gets no link, and its
    // channel is a new object whose status is also left at 0.
    target->copyFrom(source, false);
    EXPECT_EQ(target->name(), QStringLiteral("new"));
    EXPECT_EQ(target->videoStatus(), 0);
    EXPECT_EQ(target->data()->loopMethod, 0);
    EXPECT_EQ(target->nvrChannel(), nullptr);
    ASSERT_EQ(target->channels().size(), 1u);
    EXPECT_NE(target->channels()[0], source->channels()[0]);
    EXPECT_EQ(target->channels()[0]->videoStatus(), 0);
    // With true the source's video status 1 reaches the node and its channel copy.
    target->copyFrom(source, true);
    EXPECT_EQ(target->videoStatus(), 1);
    EXPECT_EQ(target->channels()[0]->videoStatus(), 1);
    // A null source is expected to change nothing: the name stays the one copied before.
    target->copyFrom(nullptr);
    EXPECT_EQ(target->name(), QStringLiteral("new"));

    // Links: shared or a copy of its own.
    auto shallow = std::make_shared<DeviceNode>();
    // false shares the source's link object; true below makes a separate node carrying the same
    // id.
    shallow->copyWithNvrChannel(source, false);
    EXPECT_EQ(shallow->nvrChannel(), channel);
    auto deep = std::make_shared<DeviceNode>();
    deep->copyWithNvrChannel(source, true);
    ASSERT_NE(deep->nvrChannel(), nullptr);
    EXPECT_NE(deep->nvrChannel(), channel);
    EXPECT_EQ(deep->nvrChannel()->id(), QStringLiteral("n1#1"));
    // The expectation is that passing null leaves an existing link in place.
    deep->setNvrChannel(nullptr);
    EXPECT_NE(deep->nvrChannel(), nullptr);

    // updateFrom keeps the local state: video state, loop method, credentials, full name.
    auto cached = camera(QStringLiteral("d1"), QStringLiteral("old"), 1);
    // fresh sets only type, id, name and play URL; the checks show updateFrom takes those and
    // keeps video status, loop method, credentials and full name from the cached node.
    auto fresh = std::make_shared<DeviceNode>();
    fresh->update([](DeviceNodeData &d) {
        d.type = DeviceNode::Device;
        d.id = QStringLiteral("d1");
        d.name = QStringLiteral("renamed");
        d.playUrl = QStringLiteral("zq://new");
    });
    cached->updateFrom(*fresh);
    const auto d = cached->data();
    EXPECT_EQ(d->name, QStringLiteral("renamed"));
    EXPECT_EQ(d->playUrl, QStringLiteral("zq://new"));
    EXPECT_EQ(d->videoStatus, 1);
    EXPECT_EQ(d->loopMethod, 1);
    EXPECT_EQ(d->user, QStringLiteral("admin"));
    EXPECT_EQ(d->password, QStringLiteral("pw"));
    EXPECT_EQ(d->fullName, QStringLiteral("store_old"));
    // The second argument set to true takes the video status from fresh as well, here 0.
    cached->updateFrom(*fresh, true);
    EXPECT_EQ(cached->videoStatus(), 0);
}

TEST(DeviceNodeTest, SavedFormAndMatching)
{
    DeviceNode node;
    // Restoring from a saved object that holds only an id: type reads 0 and the other saved fields
    // empty.
    node.fromJson(QJsonObject{{QStringLiteral("id"), QStringLiteral("7")}});
    EXPECT_EQ(node.id(), QStringLiteral("7"));
    EXPECT_EQ(node.type(), 0);
    EXPECT_TRUE(node.fullName().isEmpty());
    EXPECT_TRUE(node.sid().isEmpty());
    const QJsonObject saved = node.toJson();
    // The saved form has exactly these four keys (QJsonObject lists keys sorted) and writes type
    // as a JSON number.
    EXPECT_EQ(saved.keys(), (QStringList{"fullName", "id", "sid", "type"}));
    EXPECT_TRUE(saved.value(QStringLiteral("type")).isDouble());
    EXPECT_EQ(saved.value(QStringLiteral("type")).toInt(-1), 0);

    struct Case {
        int type;
        const char *keyword;
        bool match;
    };
    // Types 1 to 3 never match; types 4 to 7 match a part of the name, and "nan" failing against
    // "Nanjing" shows the match is case-sensitive.
    const Case cases[] = {{1, "Nan", false}, {2, "Nan", false}, {3, "Nan", false}, {4, "Nan", true},
                          {5, "Nan", true},  {6, "Nan", true},  {7, "jing", true}, {6, "nan", false}};
    for (const Case &c : cases) {
        node.update([&](DeviceNodeData &d) {
            d.type = c.type;
            d.name = QStringLiteral("Nanjing");
        });
        EXPECT_EQ(node.matches(QString::fromUtf8(c.keyword)), c.match) << c.type << " " << c.keyword;
    }

    // Even when built from null it holds a node, reading chnno 0 and an empty id.
    DeviceNodeInfo empty(nullptr);
    ASSERT_NE(empty.node(), nullptr);
    EXPECT_EQ(empty.chnno(), 0);
    EXPECT_TRUE(empty.id().isEmpty());
}

// A reader sees whole snapshots while another thread rewrites the node.
TEST(DeviceNodeTest, ConcurrentReadersSeeConsistentSnapshots)
{
    // The writer sets playUrl and relayPort together from one i, so a reader seeing a URL for one
    // i and a port for another has caught a half-applied update; the untouched node pairs an empty
    // URL with port 0, which also counts as consistent.
    auto node = std::make_shared<DeviceNode>();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            auto fresh = std::make_shared<DeviceNode>();
            fresh->update([i](DeviceNodeData &d) {
                d.playUrl = QStringLiteral("zq://relay/%1").arg(i);
                d.relayPort = i;
            });
            node->updateFrom(*fresh);
            // A second kind of write between updates, so readers also race a status change and not
            // only updateFrom.
            node->setVideoStatus(i & 1);
        }
        stop = true;
    });
    int mismatches = 0;
    while (!stop) {
        const auto d = node->data();
        if (d->playUrl.isEmpty() ? d->relayPort != 0 : d->playUrl != QStringLiteral("zq://relay/%1").arg(d->relayPort))
            ++mismatches;
    }
    writer.join();
    EXPECT_EQ(mismatches, 0);
}

} // namespace
