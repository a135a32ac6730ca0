// VideoManager::download: the one road from the wall to the download queue.
#include "halvex/download/DownloadManager.h"
#include "halvex/video/VideoManager.h"
#include "halvex/video/VideoNode.h"

#include <spdlog/spdlog.h>

void VideoManager::download(QWidget *window, const QDateTime &start, const QDateTime &end)
{
    postGuarded([window, start, end](const VideoList::PagePtr &page) {
        const VideoList::NodePtr node = page->getNode(window);
        if (!node) {
            spdlog::warn("VideoManager::download: video is null");
            return;
        }
        if (!node->hasVideo()) {
            spdlog::warn("VideoManager::download: video is not opened");
            return;
        }
        DownloadManager::instance()->createTask(node->getDeviceNode(), TimeRange{start, end});
    });
}
