#include "halvex/platform/StoreManager.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/platform/DeviceListRead_p.h"
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/JsonRead.h"
#include "halvex/platform/PlatformHelper.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace {

constexpr long long kRequestTimeoutSec = 15;
const char kNotFinished[] = "The last refresh of the store list has not yet finished.";

using simdjson::dom::element;

void addCounts(DeviceNode &to, const DeviceNodeData &from)
{
    to.update([&from](DeviceNodeData &d) {
        d.deviceNumber = addCount(d.deviceNumber, from.deviceNumber);
        d.deviceOnlineNum = addCount(d.deviceOnlineNum, from.deviceOnlineNum);
        d.channelNumber = addCount(d.channelNumber, from.channelNumber);
        d.channelOnlineNum = addCount(d.channelOnlineNum, from.channelOnlineNum);
    });
}

std::string storeTreeBody()
{
    // Alphabetical keys, every value a JSON string.
    const QJsonObject body{{QStringLiteral("deviceDisplay"), QStringLiteral("true")},
                           {QStringLiteral("showDeviceCount"), QStringLiteral("true")},
                           {QStringLiteral("showEmptyDeviceStore"), QStringLiteral("true")},
                           {QStringLiteral("showEmptyStoreGroup"), QStringLiteral("true")},
                           {QStringLiteral("status"), QStringLiteral("IN_BUSINESS")}};
    return QJsonDocument(body).toJson(QJsonDocument::Indented).toStdString();
}

// Pinyin keys of store and group names, reused across builds and trimmed to the names of
// the latest build, so renamed stores do not pile up.
class SpellingCache
{
public:
    template <typename Map>
    void spell(Map &previous, Map &current, DeviceNodeData &d)
    {
        auto hit = current.constFind(d.name);
        if (hit == current.constEnd()) {
            hit = previous.constFind(d.name);
            if (hit == previous.constEnd()) {
                DeviceNode::setPinyinKeys(d);
                current.insert(d.name, {d.pinyinFull, d.pinyinInitials});
                return;
            }
            hit = current.insert(d.name, *hit);
        }
        d.pinyinFull = hit->full;
        d.pinyinInitials = hit->initials;
    }
};

// "<store name>_<name>", sized exactly (it is kept with every device).
QString fullNameOf(const QString &store, const QString &name)
{
    QString full;
    full.reserve(store.size() + 1 + name.size());
    full += store;
    full += QLatin1Char('_');
    full += name;
    return full;
}

template <typename Map>
class TreeBuilder
{
public:
    TreeBuilder(DeviceManager &devices, Map &previous, Map &current)
        : devices_(devices), previous_(previous), current_(current)
    {
    }

    void readGroup(const element &item, const DeviceTreeNodePtr &parent)
    {
        const int type = parent->type() == DeviceNode::Root ? DeviceNode::TopGroup : DeviceNode::SubGroup;
        const QString id = jsonString(item, "id");
        auto group = std::make_shared<DeviceTreeNode>(id, type, parent);
        DeviceNodeData d = *group->node()->data();
        d.id = id;
        d.parentId = jsonString(item, "parentId");

        element value;
        simdjson::dom::array array;
        if (jsonMember(item, "children", &value) && value.get_array().get(array) == simdjson::SUCCESS) {
            for (element child : array)
                readGroup(child, group);
        }
        // Counts of sub-groups went into the node already; take them into d.
        const auto sub = group->node()->data();
        d.deviceNumber = sub->deviceNumber;
        d.deviceOnlineNum = sub->deviceOnlineNum;
        d.channelNumber = sub->channelNumber;
        d.channelOnlineNum = sub->channelOnlineNum;

        element context;
        if (jsonMember(item, "context", &context)) {
            d.name = jsonName(context, "name");
            spelling_.spell(previous_, current_, d);
            if (jsonMember(context, "stores", &value) && value.get_array().get(array) == simdjson::SUCCESS)
                readStores(array, group, d);
        }
        group->node()->update([&d](DeviceNodeData &current) { current = std::move(d); });
        group->sort();
        addCounts(*parent->node(), *group->node()->data());
        if (!group->isLeaf())
            parent->addChild(group);
    }

private:
    void readStores(const simdjson::dom::array &stores, const DeviceTreeNodePtr &group, DeviceNodeData &g)
    {
        for (element item : stores) {
            // The first store naming its group names a group the reply left unnamed; the
            // group's pinyin keys stay those of the empty name.
            element groupName;
            if (g.name.isEmpty() && jsonMember(item, "groupName", &groupName))
                g.name = jsonName(item, "groupName");

            auto node = std::make_shared<DeviceNode>(DeviceNode::Store);
            node->parseStore(item, false);
            node->update([this](DeviceNodeData &d) { spelling_.spell(previous_, current_, d); });
            const auto s = node->data();
            auto store = std::make_shared<DeviceTreeNode>(s->id, node, group);
            g.deviceNumber = addCount(g.deviceNumber, s->deviceNumber);
            g.deviceOnlineNum = addCount(g.deviceOnlineNum, s->deviceOnlineNum);
            g.channelNumber = addCount(g.channelNumber, s->channelNumber);
            g.channelOnlineNum = addCount(g.channelOnlineNum, s->channelOnlineNum);

            DeviceManager::NodeList cached;
            devices_.devicesOfStore(s->id, cached);
            // Each record is read once: its sort key is kept with its new tree node, and the
            // nodes are added in DeviceTreeNode::sort's order.
            keyed_.clear();
            keyed_.reserve(cached.size());
            for (const auto &device : cached) {
                // From here on a rename of the record advances the name epoch, which tells
                // the next build (and search indexes) that the tree's names changed.
                device->markIndexed();
                std::shared_ptr<const DeviceNodeData> dd = device->data();
                // Set only when it changed: a refresh leaves almost every full name as it was.
                const QString &full = dd->fullName;
                if (full.size() != s->name.size() + 1 + dd->name.size() || !full.startsWith(s->name) ||
                    full.at(s->name.size()) != QLatin1Char('_') || !full.endsWith(dd->name))
                    device->setFullName(fullNameOf(s->name, dd->name));
                auto child = std::make_shared<DeviceTreeNode>(dd->id, device, TreeNode::Ptr());
                keyed_.push_back(Keyed{dd->pinyinFull, std::move(child)});
            }
            std::stable_sort(keyed_.begin(), keyed_.end(), [](const Keyed &a, const Keyed &b) {
                return naturalCompare(a.key, b.key, Qt::CaseInsensitive) < 0;
            });
            store->reserveChildren(keyed_.size());
            for (Keyed &k : keyed_)
                store->addChild(k.node);
            keyed_.clear();
            group->addChild(store);
        }
    }

    // A store's devices with their sort keys.
    struct Keyed {
        QString key;
        DeviceTreeNodePtr node;
    };

    DeviceManager &devices_;
    std::vector<Keyed> keyed_;
    Map &previous_;
    Map &current_;
    SpellingCache spelling_;
};

} // namespace

StoreManager *StoreManager::instance()
{
    static StoreManager manager(DeviceManager::instance());
    return &manager;
}

StoreManager::StoreManager(DeviceManager &devices, QObject *parent) : QObject(parent), devices_(devices)
{
    qRegisterMetaType<DeviceTreeNodePtr>("DeviceTreeNodePtr");
}

StoreManager::~StoreManager() = default;

bool StoreManager::refresh()
{
    if (!ready_.load()) {
        spdlog::info(kNotFinished);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keyword_.clear();
    }
    postGlobalTask([this] { requestAllDevices(); });
    return true;
}

void StoreManager::finishRefresh()
{
    ready_.store(true);
}

void StoreManager::requestAllDevices()
{
    ready_.store(false);
    bool answered = false;
    const bool reached = PlatformHelper::instance()->allDevicesUtf8(
        [this, &answered](int err, std::string &body) {
            answered = true;
            onStoreAllDeviceUtf8(err, std::move(body));
        },
        kRequestTimeoutSec);
    // No answer (none at all, or a 401 that went to the unauthorised handler) would
    // otherwise leave every later refresh refused.
    if (!answered) {
        spdlog::info("Get store all device error: no answer");
        finishRefresh();
        if (!reached)  // a 401 has its own prompt
            emit storeLoadFailed(QString::fromStdString(PlatformHelper::lastError()));
    }
}

void StoreManager::onStoreAllDevice(int err, QString body)
{
    onStoreAllDeviceUtf8(err, err == 200 ? body.toStdString() : std::string());
}

void StoreManager::onStoreAllDeviceUtf8(int err, std::string body)
{
    if (err != 200) {
        spdlog::info("Get store all device error: {}", err);
        finishRefresh();
        emit storeLoadFailed(QStringLiteral("HTTP %1").arg(err));
        return;
    }
    // Shared, not copied, when the queue copies the task: a large enterprise's list is
    // tens of megabytes.
    auto reply = std::make_shared<std::string>(std::move(body));
    postGlobalTask([this, reply] {
        devices_.parseAllDevicesUtf8(std::move(*reply));
        requestStoreTree();
    });
}

void StoreManager::requestStoreTree()
{
    bool answered = false;
    const bool reached = PlatformHelper::instance()->storeTree(
        storeTreeBody(),
        [this, &answered](int err, const QString &body) {
            answered = true;
            onStoreList(err, body);
        },
        kRequestTimeoutSec);
    if (!answered) {
        spdlog::info("Get store error: no answer");
        finishRefresh();
        if (!reached)
            emit storeLoadFailed(QString::fromStdString(PlatformHelper::lastError()));
    }
}

void StoreManager::onStoreList(int err, QString body)
{
    if (err != 200) {
        spdlog::info("Get store error: {}", err);
        finishRefresh();
        emit storeLoadFailed(QStringLiteral("HTTP %1").arg(err));
        return;
    }
    postGlobalTask([this, body] { loadTree(body); });
}

namespace {

// A new tree node for every node of source, each holding the same record.
DeviceTreeNodePtr copyShape(const DeviceTreeNode &source, const TreeNode::Ptr &parent)
{
    auto copy = std::make_shared<DeviceTreeNode>(source.id(), source.node(), parent);
    copy->reserveChildren(source.children().size());
    for (const TreeNode::Ptr &child : source.children())
        copy->addChild(copyShape(static_cast<const DeviceTreeNode &>(*child), copy));
    return copy;
}

} // namespace

DeviceTreeNodePtr StoreManager::buildTree(const QByteArray &utf8) const
{
    const uint64_t replyHash = devicelist::replyHash(utf8.constData(), static_cast<size_t>(utf8.size()), 4);
    const uint64_t cacheChanges = devices_.changes();
    const uint64_t nameEpoch = DeviceNode::nameEpoch();
    {
        std::lock_guard<std::mutex> lock(spellingMutex_);
        const DeviceTreeNodePtr previous = last_.root.lock();
        if (previous && last_.replyHash == replyHash && last_.cacheChanges == cacheChanges &&
            last_.nameEpoch == nameEpoch) {
            spdlog::info("Store tree unchanged");
            DeviceTreeNodePtr root = copyShape(*previous, nullptr);
            last_.root = root;
            return root;
        }
    }
    NameCutReport names("Store tree");
    QElapsedTimer timer;
    timer.start();
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(utf8.constData(), static_cast<size_t>(utf8.size())).get(doc) != simdjson::SUCCESS) {
        spdlog::info("Parse store json error");
        return nullptr;
    }
    spdlog::info("Parse store json cost: {}s", timer.elapsed() / 1000);
    timer.restart();

    auto root = std::make_shared<DeviceTreeNode>(QStringLiteral("-1"), DeviceNode::Root);
    simdjson::dom::array groups;
    if (doc.get_array().get(groups) == simdjson::SUCCESS) {
        std::lock_guard<std::mutex> lock(spellingMutex_);
        QHash<QString, Spelling> current;
        current.reserve(spellings_.size());
        TreeBuilder<QHash<QString, Spelling>> builder(devices_, spellings_, current);
        for (simdjson::dom::element item : groups)
            builder.readGroup(item, root);
        spellings_.swap(current);
    }
    root->sort();
    {
        // The epoch read before the build: a rename during it makes the next build a full one.
        std::lock_guard<std::mutex> lock(spellingMutex_);
        last_ = LastBuild{replyHash, cacheChanges, nameEpoch, root};
    }
    spdlog::info("Store tree cost: {}s", timer.elapsed() / 1000);
    return root;
}

void StoreManager::loadTree(const QString &body)
{
    DeviceTreeNodePtr root = buildTree(body.toUtf8());
    if (!root) {
        finishRefresh();
        emit storeLoadFailed(QStringLiteral("store tree reply is not JSON"));
        return;
    }
    std::shared_ptr<const DirectorySearchIndex> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = index_;
    }
    // A tree whose shape was copied from the last one takes that index's names over.
    auto index = previous ? std::make_shared<const DirectorySearchIndex>(root, *previous)
                          : std::make_shared<const DirectorySearchIndex>(root);
    DeviceTreeNodePtr released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released = std::move(retiredRoot_);
        retiredRoot_ = std::move(root_);
        root_ = root;
        index_ = std::move(index);
    }
    released.reset();  // here, on this queue, outside the lock
    emit storeLoad(root);
    finishRefresh();
}

void StoreManager::search(const QString &keyword)
{
    if (!ready_.load()) {
        spdlog::info(kNotFinished);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (searching_) {
            // Only the latest keyword matters: the field shows it, the tree must follow.
            pendingKeyword_ = keyword;
            hasPending_ = true;
            return;
        }
        if (!root_ || keyword == keyword_)
            return;
        searching_ = true;
    }
    postGlobalTask([this, keyword] { runSearch(keyword); });
}

void StoreManager::runSearch(QString keyword)
{
    DeviceTreeNodePtr root;
    std::shared_ptr<const DirectorySearchIndex> index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keyword_ = keyword;
        root = root_;
        index = index_;
    }
    if (root && (!index || index->root() != root || index->stale())) {
        // A name changed in place since the index read it (a single-device refresh).
        auto fresh = std::make_shared<const DirectorySearchIndex>(root);
        std::lock_guard<std::mutex> lock(mutex_);
        if (root_ == root)
            index_ = fresh;
        index = std::move(fresh);
    }
    DeviceTreeNodePtr result = root;
    if (!keyword.isEmpty() && root)
        result = index->search(keyword);
    DeviceTreeNodePtr released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released = std::move(retiredResult_);
        // The root itself (an empty keyword) is kept by root_ and need not be retired.
        retiredResult_ = result_ == root_ ? nullptr : std::move(result_);
        result_ = result;
    }
    emit searchResult(result);
    released.reset();  // after the answer: freeing a large result must not delay it

    QString next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool again = false;
        if (hasPending_) {
            hasPending_ = false;
            next = std::move(pendingKeyword_);
            pendingKeyword_.clear();
            // The rule of search() applies to the waiting keyword as well.
            again = root_ && next != keyword_;
        }
        if (!again) {
            searching_ = false;
            return;
        }
    }
    // Still searching: keywords given meanwhile wait for this one. Posted, not run here,
    // so that a refresh queued meanwhile goes first.
    postGlobalTask([this, next] { runSearch(next); });
}

std::shared_ptr<TreeNode> StoreManager::findNode(const QString &id) const
{
    if (!ready_.load())
        return nullptr;
    DeviceTreeNodePtr root = this->root();
    return root ? root->findNode(id) : nullptr;
}

std::shared_ptr<TreeNode> StoreManager::copyTree() const
{
    if (!ready_.load())
        return nullptr;
    DeviceTreeNodePtr root = this->root();
    return root ? root->cloneNode(true) : nullptr;
}

DeviceTreeNodePtr StoreManager::root() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return root_;
}
