// A camera of the in-process device simulator as the store tree would hand it to the
// engine: online, with a play URL valid for an hour.
#pragma once

#include "halvex/platform/DeviceTreeNode.h"
#include "sim/device/DeviceServer.h"

#include <ctime>
#include <memory>
#include <string>

inline std::shared_ptr<DeviceTreeNode> simCamera(devsim::DeviceServer &server, const std::string &sn)
{
    auto tree = std::make_shared<DeviceTreeNode>(QString::fromStdString(sn), DeviceNode::Device);
    auto node = std::make_shared<DeviceNode>();
    const std::string url = server.playUrl(sn, std::time(nullptr) + 3600);
    node->update([&](DeviceNodeData &n) {
        n.type = DeviceNode::Device;
        n.online = 1;
        n.id = QString::fromStdString(sn);
        n.sid = QStringLiteral("store");
        n.name = n.fullName = QStringLiteral("Camera ") + n.id;
        n.sn = n.deviceSn = n.id;
        n.playUrl = QString::fromStdString(url);
    });
    tree->setNode(node);
    return tree;
}
