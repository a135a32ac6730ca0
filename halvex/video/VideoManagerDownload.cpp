// VideoManager::download: the one road from the wall to the download queue.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/video/VideoManager.h"
#include "halvex/video/VideoNode.h"

#include <spdlog/spdlog.h>

void VideoManager::download(QWidget *window, const QDateTime &start, const QDateTime &end)
{
    // Not guarded: without a shown page there is no node either, and that is logged.
    postVideoTask([window, start, end] {
        const VideoList::NodePtr node = VideoList::instance()->getNode(window);
        if (!node) {
            spdlog::error("VideoManager::download: video is null");
            return;
        }
        if (!node->hasVideo()) {
            spdlog::error("VideoManager::download: video is not opened");
            return;
        }
        DownloadManager::instance()->createTask(node->getDeviceNode(), TimeRange{start, end});
    });
}
