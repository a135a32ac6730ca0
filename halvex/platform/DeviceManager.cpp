#include "halvex/platform/DeviceManager.h"

#include "halvex/platform/JsonRead.h"
#include "halvex/platform/PlatformHelper.h"

#include <QElapsedTimer>

#include <simdjson.h>
#include <spdlog/spdlog.h>

namespace {

constexpr long long kRequestTimeoutSec = 15;

} // namespace

DeviceManager &DeviceManager::instance()
{
    static DeviceManager manager;
    return manager;
}

DeviceManager::DeviceManager() = default;

void DeviceManager::parseAllDevices(const QString &body)
{
    parseAllDevices(body.toUtf8());
}

void DeviceManager::parseAllDevices(const QByteArray &utf8)
{
    NameCutReport names("Device list");
    QElapsedTimer timer;
    timer.start();
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(utf8.constData(), static_cast<size_t>(utf8.size())).get(doc) != simdjson::SUCCESS) {
        spdlog::info("Parse all device json error");
        return;
    }
    spdlog::info("Parse device json cost: {}s", timer.elapsed() / 1000);
    timer.restart();

    simdjson::dom::object root;
    simdjson::dom::element content;
    if (doc.get_object().get(root) != simdjson::SUCCESS || root.at_key("content").get(content) != simdjson::SUCCESS) {
        spdlog::info("Device content is null");
        return;
    }
    // Stores in order of first appearance, so merges run in reply order.
    QHash<QString, NodeList> byStore;
    std::vector<QString> storeOrder;
    simdjson::dom::array items;
    if (content.get_array().get(items) == simdjson::SUCCESS) {
        for (simdjson::dom::element item : items) {
            auto node = std::make_shared<DeviceNode>();
            if (!node->parseDevice(item, DeviceNode::Device))
                continue;
            const QString storeId = node->data()->parentId;
            auto it = byStore.find(storeId);
            if (it == byStore.end()) {
                it = byStore.insert(storeId, NodeList());
                storeOrder.push_back(storeId);
            }
            it->push_back(std::move(node));
        }
    }
    parser = simdjson::dom::parser();  // releases the document
    spdlog::info("Device tree cost: {}s", timer.elapsed() / 1000);

    timer.restart();
    for (const QString &storeId : storeOrder)
        mergeStore(storeId, resolveStore(byStore.value(storeId)));
    spdlog::info("Filter device cost: {}s", timer.elapsed() / 1000);
}

DeviceManager::NodeList DeviceManager::resolveStore(const NodeList &parsed)
{
    NodeList devices;
    NodeList recorders;
    for (const NodePtr &node : parsed) {
        const int type = node->type();
        if (type == DeviceNode::Device)
            devices.push_back(node);
        else if (type == DeviceNode::Recorder)
            recorders.push_back(node);
    }
    // Channel lists edited here and written back to the (still private) recorders below.
    std::vector<NodeList> channels;
    channels.reserve(recorders.size());
    for (const NodePtr &recorder : recorders)
        channels.push_back(recorder->channels());

    for (const NodePtr &device : devices) {
        const QString ip = device->ip();
        if (ip.isEmpty())
            continue;
        bool linked = false;
        for (size_t r = 0; r < channels.size() && !linked; ++r) {
            NodeList &list = channels[r];
            for (auto it = list.begin(); it != list.end(); ++it) {
                const QString channelIp = (*it)->ip();
                if (!channelIp.isEmpty() && channelIp == ip) {
                    device->linkNvrChannel(*it);
                    list.erase(it);
                    linked = true;
                    break;
                }
            }
        }
    }

    NodeList result = devices;
    for (size_t r = 0; r < recorders.size(); ++r) {
        result.insert(result.end(), channels[r].begin(), channels[r].end());
        recorders[r]->setChannels(std::move(channels[r]));
    }
    return result;
}

void DeviceManager::mergeStore(const QString &storeId, NodeList list)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = cache_.find(storeId);
    if (entry == cache_.end()) {
        cache_.insert(storeId, std::move(list));
        return;
    }
    NodeList &cached = *entry;
    QHash<QString, NodePtr> byId;
    byId.reserve(static_cast<int>(cached.size()));
    for (const NodePtr &node : cached)
        byId.insert(node->id(), node);
    for (NodePtr &fresh : list) {
        const QString id = fresh->id();
        const NodePtr old = byId.value(id);
        if (!old) {
            cached.push_back(fresh);
            byId.insert(id, fresh);
            continue;
        }
        // Only what the platform owns changes: the operator's credentials, the full name
        // and the video state of a camera that may be open stay.
        old->updateFrom(*fresh, false);
        const NodePtr freshLink = fresh->nvrChannel();
        if (!freshLink)
            continue;
        // The link is refreshed in place when it is the same channel, so holders of the
        // old link see the new play URL; a newly found or different channel replaces it.
        const NodePtr oldLink = old->nvrChannel();
        if (oldLink && oldLink->id() == freshLink->id())
            oldLink->updateFrom(*freshLink, false);
        else
            old->linkNvrChannel(freshLink);
    }
}

void DeviceManager::devicesOfStore(const QString &storeId, NodeList &out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = cache_.constFind(storeId);
    if (it != cache_.constEnd())
        out = *it;
}

void DeviceManager::findDevice(const QString &storeId, const QString &id,
                               const std::function<void(const NodePtr &)> &fn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr found;
    const auto it = cache_.constFind(storeId);
    if (it != cache_.constEnd()) {
        for (const NodePtr &node : *it) {
            if (node->id() == id) {
                found = node;
                break;
            }
        }
    }
    fn(found);
}

void DeviceManager::updateDeviceInfo(const QString &sn, int channel, const std::function<void(NodePtr)> &fn,
                                     bool keepVideoStatus)
{
    PlatformHelper::instance()->deviceBySn(
        sn.toStdString(),
        [&](int status, const QString &body) { fn(applyDeviceReply(sn, channel, status, body, keepVideoStatus)); },
        kRequestTimeoutSec);
}

DeviceManager::NodePtr DeviceManager::applyDeviceReply(const QString &sn, int channel, int status,
                                                       const QString &body, bool keepVideoStatus)
{
    spdlog::info("Update device info, sn: {}, channel: {}, err: {}", sn.toStdString(), channel, status);
    if (status != 200)
        return nullptr;
    const QByteArray utf8 = body.toUtf8();
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(utf8.constData(), static_cast<size_t>(utf8.size())).get(doc) != simdjson::SUCCESS) {
        spdlog::info("Parse device json error");
        return nullptr;
    }
    auto device = std::make_shared<DeviceNode>();
    {
        NameCutReport names("Device refresh");
        if (!device->parseDevice(doc, DeviceNode::Device) || device->deviceSn() != sn)
            return nullptr;
    }
    NodePtr fresh;
    if (device->type() == DeviceNode::Recorder) {
        for (const NodePtr &c : device->channels()) {
            if (c->chnno() == channel) {
                fresh = c;
                break;
            }
        }
    } else {
        fresh = device;
    }
    if (!fresh)
        return nullptr;

    const auto freshData = fresh->data();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = cache_.constFind(freshData->sid);
    if (it == cache_.constEnd())
        return nullptr;
    NodePtr target;
    for (const NodePtr &node : *it) {
        if (node->id() == freshData->id) {
            target = node;
            break;
        }
    }
    // A recorder channel that records a camera lives as that camera's link, not in the
    // entry: refreshing it must reach the link, or a play-URL refresh through a recorder
    // could never succeed.
    if (!target && fresh->type() == DeviceNode::Channel) {
        for (const NodePtr &node : *it) {
            NodePtr link = node->nvrChannel();
            if (link && link->id() == freshData->id) {
                target = std::move(link);
                break;
            }
        }
    }
    if (!target)
        return nullptr;
    target->updateFrom(*fresh, !keepVideoStatus);
    return target;
}
