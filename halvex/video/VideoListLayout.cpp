// The saved video wall: the grid and the cameras of the history written at quit and read
// back after the next sign-in; the replay itself is VideoManager's.
#include "halvex/core/Runtime.h"
#include "halvex/core/Setting.h"
#include "halvex/platform/User.h"
#include "halvex/video/VideoList.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <spdlog/spdlog.h>

namespace {
// Empty before a sign-in (no account folder): nothing is read or written then.
QString layoutPath()
{
    const QString dir = User::instance()->configDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("videolist.json");
}
} // namespace

void VideoList::saveVideoLayout()
{
    const QString path = layoutPath();
    if (!path.isEmpty())
        saveVideoLayoutTo(path);
}

void VideoList::loadVideoLayout()
{
    const QString path = layoutPath();
    if (!path.isEmpty())
        loadVideoLayoutFrom(path);
}

void VideoList::saveVideoLayoutTo(const QString &path)
{
    // A saved wall not put back on screen yet (the store list never came) is still the
    // operator's wall: it goes back as it was read, not as the empty wall of this run.
    if (Setting::instance().saveVideoList() && !savedDocument_.isEmpty()) {
        spdlog::warn("Saved video wall not restored in this run, written back as it was ({} camera(s))",
                     savedKeys_.size());
        writeFile(path, savedDocument_, QIODevice::WriteOnly | QIODevice::Truncate);
        return;
    }
    QJsonObject root;
    if (Setting::instance().saveVideoList()) {
        root.insert(QStringLiteral("grid"), grid_.load());
        QJsonArray list;
        forEachHistoryNode([&list](const NodePtr &node) {
            if (std::shared_ptr<DeviceNode> device = node->getDeviceNode())
                list.append(device->toJson());
        });
        root.insert(QStringLiteral("videoList"), list);
    }
    writeFile(path, QJsonDocument(root).toJson(), QIODevice::WriteOnly | QIODevice::Truncate);
}

void VideoList::loadVideoLayoutFrom(const QString &path)
{
    if (!Setting::instance().saveVideoList())
        return;
    const QByteArray bytes = readFile(path, QIODevice::ReadOnly);
    if (bytes.isEmpty())
        return;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || doc.isEmpty() || !doc.isObject()) {
        spdlog::warn("videolist.json is not a saved wall, nothing restored");
        return;
    }
    const QJsonObject root = doc.object();
    const QJsonValue grid = root.value(QStringLiteral("grid"));
    if (!grid.isUndefined() && !grid.isNull())
        grid_ = grid.isDouble() ? grid.toInt(4) : 4;
    const QJsonValue list = root.value(QStringLiteral("videoList"));
    if (!list.isArray())
        return;
    for (const QJsonValue &item : list.toArray()) {
        if (!item.isObject())
            continue;
        auto node = std::make_shared<VideoNode>();
        node->initialize(item.toObject());
        const QString id = node->id();
        savedKeys_.push_back(id);
        savedNodes_.emplace(id, node);  // a repeated id keeps its first node
    }
    if (!savedKeys_.empty())
        savedDocument_ = bytes;
}

QStringList VideoList::savedKeys() const
{
    QStringList keys;
    for (const QString &id : savedKeys_)
        keys.push_back(id);
    return keys;
}
