// The store and device directory at enterprise size: reading the device list into the
// cache, building the store tree, merging a second load, and keyword searches, each
// against a bare simdjson parse of the same document in the same run.
//
//   bench_directory [--stores N] [--cameras N] [--runs N]
//
// The world comes from the platform simulator's generator (every tenth store has a
// recorder with 8 channels, so channels = cameras + 8 x stores / 10).
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/StoreManager.h"
#include "sim/SimFixture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Best of runs, in milliseconds.
double bestMs(int runs, const std::function<void()> &fn)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

double bareParseMs(int runs, const QByteArray &doc)
{
    simdjson::dom::parser parser;
    return bestMs(runs, [&] {
        simdjson::dom::element root;
        if (parser.parse(doc.constData(), static_cast<size_t>(doc.size())).get(root) != simdjson::SUCCESS)
            std::abort();
    });
}

int countNodes(const TreeNode::Ptr &node)
{
    int n = 1;
    node->forEachChild([&](const TreeNode::Ptr &c) { n += countNodes(c); });
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    int stores = 5000;
    int cameras = 46000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--stores"))
            stores = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--cameras"))
            cameras = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    QCoreApplication app(argc, argv);  // the executable's folder holds translation.bin
    spdlog::set_level(spdlog::level::warn);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.json"));
    sim::SimFixture fixture;
    QString error;
    if (!dir.isValid() || !sim::generateFixture(path, stores, cameras, &error) || !fixture.load(path, &error)) {
        std::fprintf(stderr, "fixture: %s\n", qPrintable(error));
        return 1;
    }
    const QJsonArray items = fixture.deviceItems(0, 4102444800);
    const QByteArray deviceDoc =
        QJsonDocument(QJsonObject{{QStringLiteral("content"), items}}).toJson(QJsonDocument::Compact);
    const QByteArray storeDoc = QJsonDocument(fixture.storeTree(0)).toJson(QJsonDocument::Compact);
    const QString deviceBody = QString::fromUtf8(deviceDoc);

    int channels = 0;
    for (const QJsonValue &v : items) {
        const int n = v.toObject().value(QStringLiteral("channel")).toArray().size();
        channels += n > 0 ? n : 1;
    }
    std::printf("world: %d stores, %d device items, %d channels; device list %.1f MiB, store tree %.1f MiB\n",
                stores, static_cast<int>(items.size()), channels, deviceDoc.size() / 1048576.0,
                storeDoc.size() / 1048576.0);

    const double bareDevices = bareParseMs(runs, deviceDoc);
    const double bareStores = bareParseMs(runs, storeDoc);

    // First load into an empty cache (a new cache per run), from the reply text as the
    // platform client hands it over (QString, so the UTF-8 conversion is included).
    const double firstLoad = bestMs(runs, [&] {
        DeviceManager devices;
        devices.parseAllDevices(deviceBody);
    });
    DeviceManager devices;
    devices.parseAllDevices(deviceBody);
    // Later loads merge into the same nodes.
    const double merge = bestMs(runs, [&] { devices.parseAllDevices(deviceBody); });

    StoreManager storeManager(devices);
    DeviceTreeNodePtr root;
    const double build = bestMs(runs, [&] { root = storeManager.buildTree(storeDoc); });
    if (!root) {
        std::fprintf(stderr, "store tree not built\n");
        return 1;
    }
    std::printf("tree: %d nodes\n", countNodes(root));

    struct Search {
        const char *label;
        QString keyword;
    };
    const Search searches[] = {
        {"one store", QStringLiteral("门店4321")},
        {"one camera", QStringLiteral("摄像机12345")},
        {"many cameras", QStringLiteral("摄像机1")},
        {"nothing", QStringLiteral("不存在")},
    };

    std::printf("\n%-28s %10s %10s\n", "step", "ms (best)", "x bare");
    std::printf("%-28s %10.1f %10s\n", "bare parse, device list", bareDevices, "1.00");
    std::printf("%-28s %10.1f %10.2f\n", "device list, first load", firstLoad, firstLoad / bareDevices);
    std::printf("%-28s %10.1f %10.2f\n", "device list, merge", merge, merge / bareDevices);
    std::printf("%-28s %10.1f %10s\n", "bare parse, store tree", bareStores, "1.00");
    std::printf("%-28s %10.1f %10.2f\n", "store tree build", build, build / bareStores);
    for (const Search &s : searches) {
        int hits = 0;
        const double ms = bestMs(runs, [&] {
            const TreeNode::Ptr result = root->searchNode(s.keyword, nullptr);
            hits = result ? countNodes(result) : 0;
        });
        std::printf("%-28s %10.1f %10.2f   (%d nodes)\n", (std::string("search, ") + s.label).c_str(), ms,
                    ms / bareStores, hits);
    }
    std::printf("%-28s %10.1f %10.2f\n", "refresh (load + build)", merge + build,
                (merge + build) / (bareDevices + bareStores));
    return 0;
}
