// Numbers and names of the directory replies that no sane platform sends: counts beyond
// 32 bits, negative or of the wrong type are clamped and their sums saturate; names of
// megabytes are cut to 1 KiB on whole characters before their keys are made, and each
// load logs once that it cut some.
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/JsonRead.h"
#include "halvex/platform/StoreManager.h"

#include <QStringList>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using Node = DeviceTreeNodePtr;

Node find(const Node &root, const QString &id)
{
    // static_pointer_cast does no check. A missing id yields a null pointer.
    return std::static_pointer_cast<DeviceTreeNode>(root->findNode(id));
}

// The four counts are returned in a fixed order (devices, devices online, channels, channels
// online), so one comparison checks them all.
std::vector<int> counts(const Node &n)
{
    const auto d = n->node()->data();
    return {d->deviceNumber, d->deviceOnlineNum, d->channelNumber, d->channelOnlineNum};
}

// piece repeated until at least bytes long (by doubling: megabytes are made quickly).
std::string repeat(const std::string &piece, size_t bytes)
{
    // Doubling overshoots, and the resize trims back to whole copies. For piece "ab" and 5 bytes:
    // "ab" becomes "abab" and then "abababab", copies = (5+1)/2 = 3, giving "ababab". With 0 bytes
    // the result is empty.
    std::string out = piece;
    while (out.size() < bytes)
        out += out;
    const size_t copies = (bytes + piece.size() - 1) / piece.size();
    out.resize(copies * piece.size());
    return out;
}

// The default logger's lines while it lives (the program's logger comes back after).
class LogCapture
{
public:
    // The ring buffer keeps only the last 64 formatted lines, so count sees nothing older.
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)),
          previous_(spdlog::default_logger())
    {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    // Lines containing text.
    int count(const std::string &text) const
    {
        int n = 0;
        for (const std::string &line : sink_->last_formatted())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Values above INT_MAX clamp to INT_MAX and negatives clamp to 0. Anything that is not a plain
// integer reads as 0, including 1e30, 1.5, a quoted number, a boolean, null and an array.
TEST(HostileDirectoryTest, CountsAreClampedAndSumsSaturate)
{
    struct Case {
        const char *json;  // the value of every count of one store
        int expected;
    } const cases[] = {
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"9223372036854775807", INT_MAX},
        {"18446744073709551615", INT_MAX},
        {"-1", 0},
        {"-9223372036854775808", 0},
        {"7", 7},
        {"1e30", 0},
        {"1.5", 0},
        {"\"12\"", 0},
        {"true", 0},
        {"null", 0},
        {"[3]", 0},
    };
    DeviceManager devices;
    // One StoreManager serves every case, and each buildTree call returns a fresh root.
    StoreManager stores(devices);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const std::string v = c.json;
        const std::string store = "{\"id\":\"s\",\"name\":\"s\",\"deviceNumber\":" + v + ",\"deviceOnlineNum\":" + v +
                                  ",\"channelNumber\":" + v + ",\"channelOnlineNum\":" + v + "}";
        const Node root = stores.buildTree(QByteArray::fromStdString(
            "[{\"id\":\"g\",\"context\":{\"name\":\"g\",\"stores\":[" + store + "]}}]"));
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(counts(find(root, QStringLiteral("s"))), std::vector<int>(4, c.expected));
    }

    // Sums of sums: two groups of two stores at INT32_MAX, next to a small one, a
    // sub-group of negatives; every level stops at INT32_MAX.
    const char *tree = R"([
      {"id":"g1","children":[{"id":"g1a","context":{"name":"a","stores":[
          {"id":"neg","name":"n","deviceNumber":-2147483648,"channelNumber":-5}]}}],
       "context":{"name":"one","stores":[
          {"id":"m1","name":"m1","deviceNumber":2147483647,"deviceOnlineNum":2147483647,
           "channelNumber":2147483647,"channelOnlineNum":2147483647},
          {"id":"m2","name":"m2","deviceNumber":2147483647,"deviceOnlineNum":1,
           "channelNumber":2147483647,"channelOnlineNum":2147483647}]}},
      {"id":"g2","context":{"name":"two","stores":[
          {"id":"m3","name":"m3","deviceNumber":2147483647,"deviceOnlineNum":5,
           "channelNumber":3,"channelOnlineNum":2}]}}
    ])";
    const Node root = stores.buildTree(tree);
    ASSERT_NE(root, nullptr);
    // g1a holds only the negative store, whose counts clamp to 0.
    EXPECT_EQ(counts(find(root, QStringLiteral("g1a"))), (std::vector<int>{0, 0, 0, 0}));
    // g1 sums m1, m2 and g1a. For example, INT_MAX + 1 online devices saturate at INT_MAX instead
    // of wrapping.
    EXPECT_EQ(counts(find(root, QStringLiteral("g1"))), (std::vector<int>{INT_MAX, INT_MAX, INT_MAX, INT_MAX}));
    // g2's single store passes its values up unchanged.
    EXPECT_EQ(counts(find(root, QStringLiteral("g2"))), (std::vector<int>{INT_MAX, 5, 3, 2}));
    // The root adds g1 and g2, and every sum saturates again.
    EXPECT_EQ(counts(root), (std::vector<int>{INT_MAX, INT_MAX, INT_MAX, INT_MAX}));
    // The store text shows the clamped numbers.
    EXPECT_EQ(find(root, QStringLiteral("m1"))->displayText(), QStringLiteral("m1 (2147483647/2147483647)"));
}

TEST(HostileDirectoryTest, DeviceNumbersSaturateAndPortsStayPorts)
{
    DeviceManager devices;
    // Ports outside the range are expected to read 0: 70000, -1 and 2^32 + 7. The channel numbers
    // beyond 32 bits saturate and keep their sign.
    devices.parseAllDevices(QStringLiteral(
        R"({"content":[)"
        R"({"display":true,"id":"a","storeId":"s","name":"a","online":true,"relayPort":70000},)"
        R"({"display":true,"id":"b","storeId":"s","name":"b","online":true,"relayPort":-1},)"
        R"({"display":true,"id":"c","storeId":"s","name":"c","online":true,"relayPort":4294967303},)"
        R"({"display":true,"id":"d","storeId":"s","name":"d","online":true,"relayPort":17554},)"
        R"({"display":true,"id":"n","storeId":"s","name":"n","online":true,"channel":[)"
        R"({"display":true,"chnno":1099511627777,"online":1},{"display":true,"chnno":-1099511627777,"online":1}]}]})"));
    DeviceManager::NodeList cached;
    devices.devicesOfStore(QStringLiteral("s"), cached);
    // Indexes 0–3 are devices a–d and indexes 4–5 are n's two channels. The count of six leaves n
    // itself out of the list.
    ASSERT_EQ(cached.size(), 6u);
    std::vector<int> ports;
    for (size_t i = 0; i < 4; ++i)
        ports.push_back(cached[i]->data()->relayPort);
    EXPECT_EQ(ports, (std::vector<int>{0, 0, 0, 17554}));  // 2^32 + 7 does not wrap to 7
    EXPECT_EQ(cached[4]->chnno(), INT_MAX);
    EXPECT_EQ(cached[5]->chnno(), INT_MIN);
}

// The result is the byte length of the longest prefix within 1024 bytes that ends on a whole
// character. For 3-byte characters: 341 × 3 = 1023. For "a" plus 4-byte characters: 1 + 255 × 4 =
// 1021, since one more would reach 1025. For "a" plus 2-byte characters: 1 + 511 × 2 = 1023. When
// 1020 ASCII bytes are followed by a 4-byte character, that character ends exactly at 1024, so it
// is kept and only "b" is dropped.
TEST(HostileDirectoryTest, UTF8CutKeepsWholeCharacters)
{
    const std::string han = "\xe5\xba\x97";        // 店, 3 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
    struct Case {
        const char *name;
        std::string text;
        size_t expected;
    } const cases[] = {
        {"short", "abc", 3},
        {"exactly the limit", std::string(1024, 'a'), 1024},
        {"one byte over", std::string(1025, 'a'), 1024},
        {"3-byte characters", repeat(han, 5000), 1023},
        {"4-byte characters after one ASCII", "a" + repeat(emoji, 5000), 1021},
        {"2-byte characters after one ASCII", "a" + repeat("\xc3\xa9", 5000), 1023},
        {"a 4-byte character ending at the limit", std::string(1020, 'a') + emoji + "b", 1024},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf8CutLength(c.text, kMaxNameBytes), c.expected) << c.name;
}

TEST(HostileDirectoryTest, HugeNamesAreCutBeforeTheirKeysAndLoggedOncePerLoad)
{
    const std::string han = "\xe5\xba\x97";  // 店
    // 5 << 20 bytes of one 3-byte character. The cut must happen before any per-character work.
    const std::string hugeStore = repeat(han, 5u << 20);  // 5 MB of one character
    const std::string longHan = repeat(han, 3000);        // only just too long
    const std::string longAscii = repeat("n", 3000);
    const std::string exact = std::string(1024, 'x');   // at the limit: kept, not counted

    LogCapture log;
    DeviceManager devices;
    const QString content = QString::fromStdString(
        R"({"content":[{"display":true,"id":"d1","storeId":"s1","online":true,"name":")" + longAscii + R"("},)" +
        R"({"display":true,"id":"n1","storeId":"s1","online":true,"name":"rec","channel":[)" +
        R"({"display":true,"chnno":1,"online":1,"name":")" + longHan + R"("}]},)" +
        R"({"display":true,"id":"d2","storeId":"s1","online":true,"name":")" + exact + R"("}]})");
    devices.parseAllDevices(content);
    // Two names were cut: d1's 3000 ASCII bytes and the channel's 3000-byte name. d2's 1024 bytes
    // sit at the limit and are not counted.
    EXPECT_EQ(log.count("Device list: 2 names longer than 1024 bytes were cut"), 1);
    DeviceManager::NodeList cached;
    devices.devicesOfStore(QStringLiteral("s1"), cached);
    ASSERT_EQ(cached.size(), 3u);
    EXPECT_TRUE(cached[0]->name() == QString(1024, QLatin1Char('n')));
    EXPECT_TRUE(cached[1]->name().toStdString() == exact);
    // The channel's name cut to 341 whole characters is 1023 bytes.
    EXPECT_TRUE(cached[2]->name().toStdString() == repeat(han, 1023));  // the channel: 341 whole characters

    StoreManager stores(devices);
    const std::string tree = R"([{"id":"g","context":{"name":")" + longAscii + R"(","stores":[)" +
                             R"({"id":"s1","name":")" + hugeStore + R"(","deviceNumber":2},)" +
                             R"({"id":"s2","name":"small"}]}},)" +
                             R"({"id":"h","context":{"stores":[{"id":"s3","name":"x","groupName":")" + longHan +
                             R"("}]}}])";
    const Node root = stores.buildTree(QByteArray::fromStdString(tree));
    ASSERT_NE(root, nullptr);
    // Three names were cut: group g's name, store s1's name and store s3's groupName. Group h has
    // no name in its context, and the test expects it to carry s3's cut groupName.
    EXPECT_EQ(log.count("Store tree: 3 names longer than 1024 bytes were cut"), 1);
    const Node store = find(root, QStringLiteral("s1"));
    ASSERT_NE(store, nullptr);  // loaded, with its devices and numbers
    const auto d = store->node()->data();
    EXPECT_TRUE(d->name.toStdString() == repeat(han, 1023));
    EXPECT_EQ(d->deviceNumber, 2);
    // s1's three cached devices hang under it as children.
    EXPECT_EQ(store->childCount(), 3);
    // The keys come from the cut name: 341 spellings at most, not 5 million.
    EXPECT_FALSE(d->pinyinFull.isEmpty());
    // At most six letters are expected per character, and one initial per character, for the 341
    // characters left.
    EXPECT_LE(d->pinyinFull.size(), 341 * 6);
    EXPECT_EQ(d->pinyinInitials.size(), 341);
    EXPECT_EQ(find(root, QStringLiteral("g"))->node()->name().size(), 1024);
    EXPECT_TRUE(find(root, QStringLiteral("h"))->node()->name().toStdString() == repeat(han, 1023));
    // The full name is the store's cut name (1023 bytes), one separator byte and the device's cut
    // name (1024 bytes).
    EXPECT_EQ(cached[0]->fullName().toUtf8().size(), 1023 + 1 + 1024);

    // A load without long names logs nothing.
    ASSERT_NE(stores.buildTree(R"([{"id":"g","context":{"name":"g","stores":[{"id":"s","name":"s"}]}}])"), nullptr);
    // Over both loads, only the device-list line and the store-tree line mention long names. The
    // final load added none.
    EXPECT_EQ(log.count("names longer than"), 2);
}

} // namespace
