// The saved wall: "videolist.json" written from the history and read back into the saved
// containers, with malformed files restoring nothing they cannot, and the setting off
// writing an empty object and restoring nothing.
#include "halvex/core/Setting.h"
#include "halvex/video/VideoList.h"
#include "tests/video/VideoTestUtil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class LayoutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.path() + "/videolist.json";
        Setting::instance().setSaveVideoList(true);
    }
    void TearDown() override { Setting::instance().setSaveVideoList(false); }
    void write(const QByteArray &text)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    QTemporaryDir dir;
    QString path;
};

TEST_F(LayoutTest, MalformedFilesRestoreWhatTheyCan)
{
    const QByteArray cam1 = R"({"id":"c1","sid":"s1","fullName":"店_一","type":7})";
    const QByteArray cam2 = R"({"id":"c2","sid":"s1","fullName":"店_二","type":7})";
    struct Case {
        const char *name;
        QByteArray text;
        int grid;  // after loading into a list at grid 4
        QStringList keys;
    };
    const std::vector<Case> cases = {
        {"well formed", "{\"grid\":9,\"videoList\":[" + cam1 + "," + cam2 + "]}", 9, {"c1", "c2"}},
        {"grid a string", "{\"grid\":\"9\",\"videoList\":[" + cam1 + "]}", 4, {"c1"}},
        {"grid missing", "{\"videoList\":[" + cam1 + "]}", 4, {"c1"}},
        {"grid null", "{\"grid\":null,\"videoList\":[]}", 4, {}},
        {"videoList an object", "{\"grid\":1,\"videoList\":" + cam1 + "}", 1, {}},
        {"non-object elements", "{\"grid\":16,\"videoList\":[1,\"x\",null,[]," + cam2 + "]}", 16, {"c2"}},
        {"repeated id", "{\"grid\":4,\"videoList\":[" + cam1 + "," + cam1 + "]}", 4, {"c1", "c1"}},
        {"unknown members", "{\"grid\":4,\"videoList\":[{\"foo\":1}]}", 4, {""}},
        {"not json", "{grid:", 4, {}},
        {"an array", "[1,2]", 4, {}},
        {"empty", "", 4, {}},
    };
    for (const Case &c : cases) {
        write(c.text);
        VideoList list;
        list.loadVideoLayoutFrom(path);
        EXPECT_EQ(list.getGrid(), c.grid) << c.name;
        EXPECT_EQ(list.savedKeys(), c.keys) << c.name;
        int nodes = 0;
        QString fullName;
        list.forEachSavedNode(
            [&](const VideoList::NodePtr &n) {
                ++nodes;
                if (fullName.isEmpty())
                    fullName = n->fullName();
            },
            true);
        EXPECT_EQ(nodes, c.keys.size()) << c.name;  // a repeated id names its first node twice
        if (c.keys.value(0) == "c1") {
            EXPECT_EQ(fullName, QStringLiteral("店_一")) << c.name;
        }
        EXPECT_TRUE(list.savedKeys().isEmpty()) << c.name;
    }
    // a missing file restores nothing
    VideoList list;
    list.loadVideoLayoutFrom(dir.path() + "/none.json");
    EXPECT_TRUE(list.savedKeys().isEmpty());
}

TEST_F(LayoutTest, HistoryIsSavedInOrderAndTheSettingOffEmptiesTheFile)
{
    VideoList list;
    for (int i = 1; i <= 3; ++i) {
        auto device = cameraNode("SN-SAVE-" + std::to_string(i), 1, "zq://x", QString("cam%1").arg(i));
        list.addNode(device, false);
    }
    list.saveVideoLayoutTo(path);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    EXPECT_EQ(root.value("grid").toInt(), 4);
    const QJsonArray saved = root.value("videoList").toArray();
    ASSERT_EQ(saved.size(), 3);
    EXPECT_EQ(saved[0].toObject().value("id").toString(), "cam1");
    EXPECT_EQ(saved[2].toObject().value("id").toString(), "cam3");
    EXPECT_EQ(saved[1].toObject().value("sid").toString(), "store-1");

    VideoList again;
    again.loadVideoLayoutFrom(path);
    EXPECT_EQ(again.savedKeys(), (QStringList{"cam1", "cam2", "cam3"}));

    // off: the file holds an empty object, and nothing is restored even once on again
    Setting::instance().setSaveVideoList(false);
    list.saveVideoLayoutTo(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QJsonDocument::fromJson(f.readAll()).object().isEmpty());
    f.close();
    VideoList off;
    off.loadVideoLayoutFrom(path);
    EXPECT_TRUE(off.savedKeys().isEmpty());
    Setting::instance().setSaveVideoList(true);
    off.loadVideoLayoutFrom(path);
    EXPECT_TRUE(off.savedKeys().isEmpty());
}

// A saved wall is the operator's until it has been put back on screen: a run that ends
// before (the store list never loaded, so the replay never ran) writes the file back as
// it was; once replayed, the wall of the run is saved; with the setting off, nothing.
TEST_F(LayoutTest, UnrestoredWallIsSavedBackAsItWas)
{
    QByteArray original = "{\n    \"grid\": 16,\n    \"videoList\": [\n";
    for (int i = 1; i <= 16; ++i)
        original += QStringLiteral("        {\"fullName\": \"店_%1\", \"id\": \"c%1\", \"sid\": \"s1\", \"type\": 6}%2\n")
                        .arg(i)
                        .arg(i < 16 ? "," : "")
                        .toUtf8();
    original += "    ]\n}\n";
    struct Case {
        const char *name;
        bool replayed;     // the saved wall was replayed (and emptied)
        bool settingOn;    // "setting/saveVideoList" at quit
        bool keepsFile;    // the file afterwards is the original, byte for byte
        int savedCameras;  // otherwise: cameras in the file's "videoList" (-1: no key)
    };
    const Case cases[] = {
        {"never replayed", false, true, true, 0},
        {"replayed, one camera reopened", true, true, false, 1},
        {"never replayed, setting switched off", false, false, false, -1},
    };
    for (const Case &c : cases) {
        write(original);
        Setting::instance().setSaveVideoList(true);
        VideoList list;
        list.loadVideoLayoutFrom(path);
        ASSERT_EQ(list.savedKeys().size(), 16) << c.name;
        if (c.replayed) {
            list.forEachSavedNode(nullptr, true);
            list.addNode(cameraNode("SN-BACK", 1, "zq://x", QStringLiteral("c1")), false);
        }
        Setting::instance().setSaveVideoList(c.settingOn);
        list.saveVideoLayoutTo(path);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << c.name;
        const QByteArray after = f.readAll();
        if (c.keepsFile) {
            EXPECT_EQ(after, original) << c.name;
            continue;
        }
        const QJsonObject root = QJsonDocument::fromJson(after).object();
        if (c.savedCameras < 0)
            EXPECT_FALSE(root.contains("videoList")) << c.name;
        else
            EXPECT_EQ(root.value("videoList").toArray().size(), c.savedCameras) << c.name;
    }
}

} // namespace
