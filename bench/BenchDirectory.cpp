// The store and device directory at enterprise size: reading the device list into the
// cache, merging a second load, building the store tree (with its search index), a
// refresh in which nothing changed, and keyword searches. Loads and builds are measured
// against a bare simdjson parse of the device list, searches against a plain memmem scan
// of every node's case-folded name and pinyin keys in one contiguous buffer, both in the
// same run; memory as peak RSS growth per tree node.
//
//   bench_directory [--stores N] [--cameras N] [--runs N]
//   bench_directory --profile load|merge|resign|build|refresh|search --runs N
//     that step only, in a loop (for a profiler)
//   bench_directory --dump FILE
//     writes the device list document (for experiments with other readers)
//   xvfb-run -a bench_directory --gui [--stores N] [--cameras N] [--keyword TEXT]
//     the same world in the real main window (BenchDirectoryGui.cpp)
//
// The world comes from the platform simulator's generator (every tenth store has a
// recorder with 8 channels, so channels = cameras + 8 x stores / 10).
#include "bench/BenchSupport.h"
#include "halvex/platform/DeviceListRead_p.h"
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/DirectorySearchIndex.h"
#include "halvex/platform/HttpHelper.h"
#include "halvex/platform/StoreManager.h"
#include "sim/SimFixture.h"

#include <QCoreApplication>
#include <QFile>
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
#include <memory>
#include <string>

int runGuiBench(int argc, char **argv, int stores, int cameras, const char *keyword);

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

// A reply body as the platform client receives it: its announced length reserved with
// room for the parser's padding.
std::string received(const std::string &body)
{
    std::string copy;
    copy.reserve(body.size() + HttpHelper::kBodyPadding);
    copy = body;
    return copy;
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

// kB figures of /proc/self/status ("VmRSS", "VmHWM").
long statusKb(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof(line), f)) {
        if (!std::strncmp(line, field, n) && line[n] == ':') {
            kb = std::atol(line + n + 1);
            break;
        }
    }
    std::fclose(f);
    return kb;
}

// Resets the peak RSS to the current RSS (Linux 4.0 and later).
bool resetPeak()
{
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// The reference scan: every node's case-folded name, full pinyin and initials in one
// buffer, UTF-8, newline-separated; a search counts the occurrences of the folded keyword.
struct ReferenceScan {
    QByteArray buffer;

    explicit ReferenceScan(const TreeNode::Ptr &root)
    {
        std::function<void(const TreeNode::Ptr &)> add = [&](const TreeNode::Ptr &n) {
            const auto d = std::static_pointer_cast<DeviceTreeNode>(n)->node()->data();
            buffer += d->name.toCaseFolded().toUtf8();
            buffer += '\n';
            buffer += d->pinyinFull.toCaseFolded().toUtf8();
            buffer += '\n';
            buffer += d->pinyinInitials.toCaseFolded().toUtf8();
            buffer += '\n';
            n->forEachChild(add);
        };
        add(root);
    }

    int count(const QByteArray &key) const
    {
        int hits = 0;
        const char *p = buffer.constData();
        const char *end = p + buffer.size();
        while (p < end) {
            const void *found = memmem(p, static_cast<size_t>(end - p), key.constData(), static_cast<size_t>(key.size()));
            if (!found)
                break;
            ++hits;
            p = static_cast<const char *>(found) + 1;
        }
        return hits;
    }
};

const char *verdict(bool ok)
{
    return ok ? "ok" : "MISSED";
}

} // namespace

int main(int argc, char **argv)
{
    int stores = 5000;
    int cameras = 46000;
    int runs = 5;
    const char *profileStep = nullptr;  // --profile load|merge|build: that step only, in a loop
    const char *keyword = nullptr;  // --gui: that keyword alone
    const char *dumpPath = nullptr;  // --dump FILE: writes the device list document and stops
    bool gui = false;
    std::string step;
    bench::parseOptions(
        argc, argv,
        "The store and device directory at enterprise size, from the platform simulator's\n"
        "generator: loads, merges, the store tree, a refresh and keyword searches against a bare\n"
        "simdjson parse and a memmem scan, and memory per tree node.",
        {{"--stores", "N", "stores of the world (5000)", bench::intValue(&stores, 1)},
         {"--cameras", "N", "cameras of the world (46000)", bench::intValue(&cameras, 0)},
         {"--runs", "N", "runs of each measure, the best counts; loops of --profile; less than 1 counts as 1 (5)",
          bench::intValue(&runs)},
         {"--profile", "STEP", "that step only, in a loop, for a profiler: load, merge, resign, build, refresh, search",
          bench::choiceValue(&step, {"load", "merge", "resign", "build", "refresh", "search"})},
         {"--dump", "FILE", "writes the device list document and stops", bench::textValue(&dumpPath)},
         {"--gui", "", "the same world in the real main window (run under xvfb-run or on a display)",
          bench::flagValue(&gui)},
         {"--keyword", "TEXT", "with --gui: that keyword alone", bench::textValue(&keyword)}});
    runs = std::max(1, runs);
    if (!step.empty())
        profileStep = step.c_str();
    if (gui)
        return runGuiBench(argc, argv, stores, cameras, keyword);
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
    const std::string deviceReply = deviceDoc.toStdString();

    int channels = 0;
    for (const QJsonValue &v : items) {
        const int n = v.toObject().value(QStringLiteral("channel")).toArray().size();
        channels += n > 0 ? n : 1;
    }
    std::printf("world: %d stores, %d device items, %d channels; device list %.1f MiB, store tree %.1f MiB\n",
                stores, static_cast<int>(items.size()), channels, deviceDoc.size() / 1048576.0,
                storeDoc.size() / 1048576.0);

    if (dumpPath) {
        QFile out(QString::fromLocal8Bit(dumpPath));
        return out.open(QIODevice::WriteOnly) && out.write(deviceDoc) == deviceDoc.size() ? 0 : 1;
    }
    if (profileStep) {
        DeviceManager devices;
        devices.parseAllDevicesUtf8(received(deviceReply));
        StoreManager storeManager(devices);
        for (int i = 0; i < runs; ++i) {
            if (!std::strcmp(profileStep, "load")) {
                DeviceManager fresh;
                fresh.parseAllDevicesUtf8(received(deviceReply));
            } else if (!std::strcmp(profileStep, "merge")) {
                devices.parseAllDevicesUtf8(received(deviceReply));
            } else if (!std::strcmp(profileStep, "resign")) {
                static const std::string other =
                    QJsonDocument(QJsonObject{{QStringLiteral("content"), fixture.deviceItems(0, 4102444801)}})
                        .toJson(QJsonDocument::Compact)
                        .toStdString();
                devices.parseAllDevicesUtf8(received(i % 2 ? deviceReply : other));
            } else if (!std::strcmp(profileStep, "refresh")) {
                static DeviceTreeNodePtr kept = storeManager.buildTree(storeDoc);
                devices.parseAllDevicesUtf8(received(deviceReply));
                DeviceTreeNodePtr next = storeManager.buildTree(storeDoc);
                static std::shared_ptr<DirectorySearchIndex> keptIndex = std::make_shared<DirectorySearchIndex>(kept);
                auto index = std::make_shared<DirectorySearchIndex>(next, *keptIndex);
                kept = next;
                keptIndex = index;
            } else if (!std::strcmp(profileStep, "search")) {
                static DirectorySearchIndex index(storeManager.buildTree(storeDoc));
                index.search(QStringLiteral("摄像机1"));
            } else {
                StoreManager fresh(devices);  // a full build, as the table's build row
                DirectorySearchIndex index(fresh.buildTree(storeDoc));
            }
        }
        return 0;
    }

    // Memory first, while the heap holds nothing of the directory: the peak growth over a
    // load, a second (merging) load and a tree build with its index, per tree node.
    long peakKb = -1;
    long keptKb = -1;
    int treeNodes = 0;
    {
        // The replies as received, before the measure starts (as the old text body was).
        std::string first = received(deviceReply);
        std::string second = received(deviceReply);
        const bool peakReset = resetPeak();
        const long before = statusKb("VmRSS");
        DeviceManager devices;
        devices.parseAllDevicesUtf8(std::move(first));
        devices.parseAllDevicesUtf8(std::move(second));
        StoreManager storeManager(devices);
        DeviceTreeNodePtr root = storeManager.buildTree(storeDoc);
        DirectorySearchIndex index(root);
        treeNodes = root ? countNodes(root) : 0;
        if (peakReset)
            peakKb = statusKb("VmHWM") - before;
        keptKb = statusKb("VmRSS") - before;
    }

    const double bareDevices = bareParseMs(runs, deviceDoc);
    const double bareStores = bareParseMs(runs, storeDoc);
    // What every load pays before reading an item: a parse with a parser of its own (fresh
    // memory, as a load that keeps no parser has).
    const double freshParse = bestMs(runs, [&] {
        simdjson::dom::parser parser;
        simdjson::dom::element doc;
        if (parser.parse(deviceDoc.constData(), static_cast<size_t>(deviceDoc.size())).get(doc) != simdjson::SUCCESS)
            std::abort();
    });
    // The same as the directory's loads do it: the buffers advised to use huge pages.
    const double freshParseHuge = bestMs(runs, [&] {
        simdjson::dom::parser parser;
        simdjson::dom::element doc;
        if (!devicelist::prepareParser(parser, static_cast<size_t>(deviceDoc.size())) ||
            parser.parse(deviceDoc.constData(), static_cast<size_t>(deviceDoc.size())).get(doc) != simdjson::SUCCESS)
            std::abort();
    });

    // First load into an empty cache (a new cache per run), from the reply bytes as the
    // platform client hands them over (a copy of them, made outside the clock: the load
    // takes its reply over). The cache is freed outside the clock.
    double firstLoad = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto fresh = std::make_unique<DeviceManager>();
        std::string reply = received(deviceReply);
        firstLoad = std::min(firstLoad, bestMs(1, [&] { fresh->parseAllDevicesUtf8(std::move(reply)); }));
    }
    // A second load, of second, merging into the nodes of the first (a new cache per run,
    // loaded once outside the clock).
    auto secondLoadMs = [&](const std::string &second) {
        double best = 1e300;
        for (int i = 0; i < runs; ++i) {
            DeviceManager fresh;
            fresh.parseAllDevicesUtf8(deviceReply);
            std::string reply = received(second);
            best = std::min(best, bestMs(1, [&] { fresh.parseAllDevicesUtf8(std::move(reply)); }));
        }
        return best;
    };
    const double merge = secondLoadMs(deviceReply);
    // Every play URL signed anew, as a platform that signs them per request sends them on
    // every refresh (the simulator does).
    const std::string resignedReply =
        QJsonDocument(QJsonObject{{QStringLiteral("content"), fixture.deviceItems(0, 4102444801)}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    const double resigned = secondLoadMs(resignedReply);
    // Every camera renamed: every item read and merged again.
    const std::string renamedReply =
        QByteArray(deviceDoc).replace(QByteArrayLiteral("摄像机"), QByteArrayLiteral("摄影机")).toStdString();
    const double renamed = secondLoadMs(renamedReply);
    DeviceManager devices;
    devices.parseAllDevicesUtf8(deviceReply);

    DeviceTreeNodePtr root;
    std::shared_ptr<DirectorySearchIndex> index;
    // The tree as a refresh publishes it, built whole and indexed (a new directory each
    // run, so no earlier build is copied; the trees are freed outside the clock).
    double build = 1e300;
    for (int i = 0; i < runs; ++i) {
        StoreManager fresh(devices);
        DeviceTreeNodePtr built;
        std::shared_ptr<DirectorySearchIndex> builtIndex;
        build = std::min(build, bestMs(1, [&] {
                             built = fresh.buildTree(storeDoc);
                             builtIndex = std::make_shared<DirectorySearchIndex>(built);
                         }));
    }
    StoreManager storeManager(devices);
    root = storeManager.buildTree(storeDoc);
    index = std::make_shared<DirectorySearchIndex>(root);
    if (!root) {
        std::fprintf(stderr, "store tree not built\n");
        return 1;
    }
    // A refresh in which nothing changed on the platform: device list, store tree, index.
    double refresh = 1e300;
    for (int i = 0; i < runs; ++i) {
        DeviceTreeNodePtr next;
        std::shared_ptr<DirectorySearchIndex> nextIndex;
        std::string reply = received(deviceReply);
        refresh = std::min(refresh, bestMs(1, [&] {
                               devices.parseAllDevicesUtf8(std::move(reply));
                               next = storeManager.buildTree(storeDoc);
                               // as the directory indexes a refreshed tree: from the last index
                               nextIndex = std::make_shared<DirectorySearchIndex>(next, *index);
                           }));
        root = next;  // the last tree is freed here, outside the clock
        index = nextIndex;
    }
    // The same with every play URL signed anew (alternately by the two signatures).
    double refreshResigned = 1e300;
    for (int i = 0; i < runs; ++i) {
        DeviceTreeNodePtr next;
        std::shared_ptr<DirectorySearchIndex> nextIndex;
        std::string reply = received(i % 2 ? deviceReply : resignedReply);
        refreshResigned = std::min(refreshResigned, bestMs(1, [&] {
                                       devices.parseAllDevicesUtf8(std::move(reply));
                                       next = storeManager.buildTree(storeDoc);
                                       nextIndex = std::make_shared<DirectorySearchIndex>(next, *index);
                                   }));
        root = next;
        index = nextIndex;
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
    const ReferenceScan reference(root);

    std::printf("\n%-30s %9s %9s %10s  %s\n", "step", "ms (best)", "ref ms", "x ref", "target");
    std::printf("%-30s %9.1f %9s %10s\n", "bare parse, device list", bareDevices, "", "");
    std::printf("%-30s %9.1f %9.1f %10.2f\n", "  parse with a new parser", freshParse, bareDevices,
                freshParse / bareDevices);
    std::printf("%-30s %9.1f %9.1f %10.2f\n", "  the same, huge pages", freshParseHuge, bareDevices,
                freshParseHuge / bareDevices);
    std::printf("%-30s %9.1f %9.1f %10.2f  <= 4 %s\n", "device list, first load", firstLoad, bareDevices,
                firstLoad / bareDevices, verdict(firstLoad <= 4 * bareDevices));
    std::printf("%-30s %9.1f %9.1f %10.2f  <= 4 %s\n", "device list, merge, same", merge, bareDevices, merge / bareDevices,
                verdict(merge <= 4 * bareDevices));
    std::printf("%-30s %9.1f %9.1f %10.2f  <= 4 %s  (every play URL signed anew)\n", "device list, merge, new URLs",
                resigned, bareDevices, resigned / bareDevices, verdict(resigned <= 4 * bareDevices));
    std::printf("%-30s %9.1f %9.1f %10.2f  (every camera renamed)\n", "device list, merge, renamed", renamed,
                bareDevices, renamed / bareDevices);
    std::printf("%-30s %9.1f %9s %10s\n", "bare parse, store tree", bareStores, "", "");
    std::printf("%-30s %9.1f %9.1f %10.2f  <= 1 %s\n", "store tree build (+ index)", build, bareDevices,
                build / bareDevices, verdict(build <= bareDevices));
    std::printf("%-30s %9.1f %9.1f %10.2f  <= 5 %s\n", "refresh, nothing changed", refresh, bareDevices,
                refresh / bareDevices, verdict(refresh <= 5 * bareDevices));
    std::printf("%-30s %9.1f %9.1f %10.2f  <= 5 %s\n", "refresh, new URLs", refreshResigned, bareDevices,
                refreshResigned / bareDevices, verdict(refreshResigned <= 5 * bareDevices));
    for (const Search &s : searches) {
        // The time to the answer: the result is freed outside the clock, as the directory
        // frees a replaced result after its answer has gone out.
        int hits = 0;
        double ms = 1e300;
        for (int i = 0; i < runs; ++i) {
            TreeNode::Ptr result;
            ms = std::min(ms, bestMs(1, [&] { result = index->search(s.keyword); }));
            hits = result ? countNodes(result) : 0;
        }
        int walkHits = 0;
        const double walk = bestMs(runs, [&] {
            const TreeNode::Ptr result = root->searchNode(s.keyword, nullptr);
            walkHits = result ? countNodes(result) : 0;
        });
        const QByteArray key = s.keyword.toCaseFolded().toUtf8();
        int refHits = 0;
        const double ref = bestMs(runs, [&] { refHits = reference.count(key); });
        std::printf("%-30s %9.2f %9.2f %10.2f  <= 3, < 16 ms %s   (%d nodes; tree walk %.1f ms, %d nodes)\n",
                    (std::string("search, ") + s.label).c_str(), ms, ref, ms / ref,
                    verdict(ms <= 3 * ref && ms < 16.0), hits, walk, walkHits);
        (void)refHits;
    }
    if (treeNodes > 0 && keptKb >= 0) {
        const double peakPerNode = peakKb >= 0 ? peakKb * 1024.0 / treeNodes : -1;
        std::printf("%-30s %9.0f %9s %10s  < 1024 %s   (retained %.0f B/node)\n", "memory, peak B/node", peakPerNode,
                    "", "", verdict(peakPerNode >= 0 && peakPerNode < 1024), keptKb * 1024.0 / treeNodes);
    }
    return 0;
}
