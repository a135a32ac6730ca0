// Helpers of the video engine tests: a recording frame sink, bounded waits that keep the
// Qt event loop turning, and camera nodes for the device simulator.
#pragma once

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/platform/DeviceNode.h"
#include "halvex/video/VideoFrameSink.h"
#include "halvex/video/VideoNode.h"
#include "sim/device/TimeMark.h"
#include "tests/WaitScale.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Generous: sanitizer builds on a loaded 2-core machine.
constexpr int kWaitMs = 20000;

// Polls fn, processing Qt events in between, until it holds or ms pass.
inline bool waitUntil(const std::function<bool()> &fn, int ms = kWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!fn()) {
        if (timer.elapsed() > halvextest::scaledMs(ms))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Unbinds and closes every node, waiting for each close; false when one did not end in
// time. The list is emptied.
inline bool closeVideoNodes(std::vector<std::shared_ptr<VideoNode>> &nodes)
{
    bool all = true;
    for (auto &n : nodes) {
        std::atomic<bool> closed{false};
        n->unbindWindow();
        n->close([&closed] { closed = true; });
        all = waitUntil([&] { return closed.load(); }) && all;
    }
    nodes.clear();
    return all;
}

// Runs a marker through "video.serial.queue" and waits for it.
inline bool drainVideoQueue()
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    postVideoTask([done] { done->set_value(); });
    return waitUntil([&] { return ran.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
}

// A window stand-in that takes every picture while `taking` is set and keeps the time
// mark of the last one. Like the real window it withdraws itself first thing when it
// goes (the nodes bound to it let it go after a picture being handed over), so a sink on
// a test's stack may end before its nodes are closed, also when an assertion leaves the
// test early.
class RecordingSink : public QWidget, public VideoFrameSink
{
public:
    RecordingSink() { publishSink(this); }
    ~RecordingSink() override { withdrawSink(); }
    void bind(const std::shared_ptr<VideoNode> &node) { node->bindWindow(this); }
    bool inputVideo(const char *data, int64_t, int width, int height) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!taking)
            return false;
        ++pictures;
        uint64_t mark = 0;
        if (width >= 64 && devsim::readTimeMark(reinterpret_cast<const uint8_t *>(data), width, width, height, &mark)) {
            lastMark = mark;
            marks.push_back(mark);
        }
        return true;
    }
    void inputAudio(const char *, int64_t, int, int, int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++sounds;
    }
    int pictureCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures;
    }
    uint64_t mark()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lastMark;
    }
    // The marks of the pictures taken so far, in the order shown; markCount() is where a
    // later markHistory(from) starts to say what came after now.
    size_t markCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return marks.size();
    }
    std::vector<uint64_t> markHistory(size_t from)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return from < marks.size() ? std::vector<uint64_t>(marks.begin() + static_cast<std::ptrdiff_t>(from), marks.end())
                                   : std::vector<uint64_t>();
    }
    void setTaking(bool on)
    {
        std::lock_guard<std::mutex> lock(mutex);
        taking = on;
    }

    std::mutex mutex;
    bool taking = true;
    int pictures = 0;
    int sounds = 0;
    uint64_t lastMark = 0;
    std::vector<uint64_t> marks;  // every picture's mark, in order
};

// A camera channel node of device sn, channel chnno, with a play URL.
inline std::shared_ptr<DeviceNode> cameraNode(const std::string &sn, int chnno, const std::string &url,
                                              const QString &id = QString())
{
    auto node = std::make_shared<DeviceNode>();
    node->update([&](DeviceNodeData &d) {
        d.type = DeviceNode::Channel;
        d.online = 1;
        d.id = id.isEmpty() ? QString::fromStdString(sn) + "#" + QString::number(chnno) : id;
        d.sid = QStringLiteral("store-1");
        d.name = QString::fromStdString(sn);
        d.fullName = QStringLiteral("store_") + QString::fromStdString(sn);
        d.sn = QString::fromStdString(sn);
        d.deviceSn = QString::fromStdString(sn);
        d.chnno = chnno;
        d.playUrl = QString::fromStdString(url);
    });
    return node;
}

// The page events of one node as texts ("error(0,0)"), in order.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
};
