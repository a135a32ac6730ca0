#include "halvex/video/VideoFrameSink.h"

#include "halvex/video/VideoNode.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The published sinks by the window they are, each with the nodes that found it.
struct SinkRegister {
    std::mutex mutex;
    struct Entry {
        VideoFrameSink *sink = nullptr;
        std::vector<std::weak_ptr<VideoNode>> holders;
    };
    // guarded by mutex
    std::unordered_map<const QWidget *, Entry> entries;
};

// Never destroyed: windows may end after the statics of the program have.
SinkRegister &sinkRegister()
{
    static SinkRegister *instance = new SinkRegister;
    return *instance;
}

bool sameOwner(const std::weak_ptr<VideoNode> &a, const std::weak_ptr<VideoNode> &b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

VideoFrameSink::~VideoFrameSink()
{
    withdrawSink();
}

VideoFrameSink *VideoFrameSink::attach(QWidget *window, const std::weak_ptr<VideoNode> &holder)
{
    if (!window)
        return nullptr;
    SinkRegister &reg = sinkRegister();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.entries.find(window);
    if (it == reg.entries.end())
        return nullptr;
    std::vector<std::weak_ptr<VideoNode>> &holders = it->second.holders;
    // A node moved between windows (relayouts) stays listed once, and nodes that ended
    // leave; the list stays as short as the nodes that share the window.
    bool listed = false;
    for (auto h = holders.begin(); h != holders.end();) {
        if (h->expired()) {
            h = holders.erase(h);
            continue;
        }
        listed = listed || sameOwner(*h, holder);
        ++h;
    }
    if (!listed)
        holders.push_back(holder);
    return it->second.sink;
}

void VideoFrameSink::publishSink(QWidget *window)
{
    if (!window || publishedAs_)
        return;
    SinkRegister &reg = sinkRegister();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.entries[window].sink = this;
    publishedAs_ = window;
}

void VideoFrameSink::withdrawSink()
{
    if (!publishedAs_)
        return;
    std::vector<std::weak_ptr<VideoNode>> holders;
    {
        SinkRegister &reg = sinkRegister();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.entries.find(publishedAs_);
        if (it != reg.entries.end()) {
            holders.swap(it->second.holders);
            reg.entries.erase(it);
        }
    }
    publishedAs_ = nullptr;
    // No node finds this sink any more; those that found it let it go, each after the
    // picture or sound block it is handing over.
    for (const std::weak_ptr<VideoNode> &weak : holders)
        if (const std::shared_ptr<VideoNode> node = weak.lock())
            node->letGoSink(this);
}
