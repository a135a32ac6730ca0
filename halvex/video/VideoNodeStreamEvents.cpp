// The node's stream events (state, error, progress, end of a file): held while a stream
// opens, handed on in order once the open has been reported, and the last state and error
// kept for a window that is shown again.
#include "halvex/video/VideoNode.h"

#include "include/SdkErrorCode.h"

#include <spdlog/spdlog.h>

VideoNode::OpenScope::OpenScope(VideoNode &node) : node_(node)
{
    std::lock_guard<std::mutex> lock(node_.streamEventMutex_);
    if (node_.openDepth_++ == 0) {
        node_.heldEvents_.clear();
        // Whatever was known belongs to a stream that is closed by now.
        node_.lastStatus_ = -1;
        node_.lastError_ = 0;
    }
}

VideoNode::OpenScope::~OpenScope()
{
    std::lock_guard<std::mutex> lock(node_.streamEventMutex_);
    if (--node_.openDepth_ > 0)
        return;
    std::vector<StreamEvent> held;
    held.swap(node_.heldEvents_);
    const unsigned open = node_.playHandle_.load();
    if (open == 0)
        return;  // the open failed: its events end with it
    for (const StreamEvent &event : held) {
        // Handle 0: reported before the library had named the stream; the gateway routed
        // it here by the open's token, so it belongs to this open.
        if (event.handle == open || event.handle == 0)
            node_.dispatchStreamEvent(event);
    }
}

void VideoNode::onStreamEvent(const StreamEvent &event)
{
    std::lock_guard<std::mutex> lock(streamEventMutex_);
    if (openDepth_ > 0) {
        if (heldEvents_.size() < kMaxHeldEvents)
            heldEvents_.push_back(event);
        else if (event.kind != StreamEventKind::Progress)
            spdlog::warn("SN: {} channel: {} stream event dropped while opening (kind {}, value {})",
                         deviceSn().toStdString(), channel(), static_cast<int>(event.kind), event.value);
        return;
    }
    // An event of a stream the node has already closed or replaced.
    if (event.handle != playHandle_.load())
        return;
    dispatchStreamEvent(event);
}

void VideoNode::dispatchStreamEvent(const StreamEvent &event)
{
    switch (event.kind) {
    case StreamEventKind::State:
        lastStatus_ = static_cast<int>(event.value);
        onPlayerStatus(lastStatus_);
        break;
    case StreamEventKind::Error:
        // The stream plays on; only its local recording has ended.
        if (event.value == SDK_ERR_MP4_WRITE) {
            onLocalRecordFailed(static_cast<int>(event.value));
            break;
        }
        lastError_ = static_cast<int>(event.value);
        onPlayerError(lastError_);
        break;
    case StreamEventKind::Progress:
        onPlayerDuration(event.value);
        break;
    case StreamEventKind::End:
        if (backHandle_.load())
            onPlayBackFinish();
        break;
    }
}

void VideoNode::reportStreamState()
{
    std::lock_guard<std::mutex> lock(streamEventMutex_);
    // An open in progress tells its own events when it ends.
    if (openDepth_ > 0 || playHandle_.load() == 0)
        return;
    if (lastStatus_ >= 0)
        onPlayerStatus(lastStatus_);
    if (lastError_ != 0)
        onPlayerError(lastError_);
}
