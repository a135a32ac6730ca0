/*
 * Keeps a process-wide, name-keyed map of shared DispatchQueue objects guarded by one mutex.
 * Lookups copy the shared pointer out under that mutex, so posting and stopping run outside it on
 * a queue that cannot vanish midway. The free helpers either route a function to a named queue
 * through that lookup or hand it straight to TaskQPool with no ordering.
 */
#include "halvex/core/DispatchQueueManager.h"

#include <spdlog/spdlog.h>

#include <vector>

namespace {
const char kGlobalQueue[] = "global.serial.queue";
const char kVideoQueue[] = "video.serial.queue";
const char kDownloadQueue[] = "download.serial.queue";
} // namespace

DispatchQueueManager &DispatchQueueManager::instance()
{
    static DispatchQueueManager manager;
    return manager;
}

// When the name is already registered, the existing queue is returned and the flag of this call is
// ignored.
DispatchQueue *DispatchQueueManager::createQueue(std::string name, int flag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(name);
    if (it != queues_.end())
        return it->second.get();
    spdlog::info("Create queue: {}", name);
    auto queue = std::make_shared<DispatchQueue>(name, flag);
    // The raw pointer is read before `queue` is moved into the map.
    DispatchQueue *raw = queue.get();
    queues_.emplace(std::move(name), std::move(queue));
    return raw;
}

// The returned pointer is valid only while the map still holds its shared pointer.
DispatchQueue *DispatchQueueManager::findQueue(const std::string &name)
{
    return findShared(name).get();
}

// Returns a copy of the shared pointer, so a caller keeps the queue alive even if stopAll empties
// the map meanwhile.
std::shared_ptr<DispatchQueue> DispatchQueueManager::findShared(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(name);
    return it == queues_.end() ? nullptr : it->second;
}

void DispatchQueueManager::init()
{
    createQueue(kGlobalQueue, 0);
    createQueue(kVideoQueue, 0);
    createQueue(kDownloadQueue, 0);
}

void DispatchQueueManager::stopAll()
{
    // Unregistered under the mutex, terminated and destroyed outside it: dropped tasks'
    // captured objects may post from their destructors, which takes this mutex.
    std::unordered_map<std::string, std::shared_ptr<DispatchQueue>> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queues.swap(queues_);
    }
    // Each queue is terminated while the map still holds it, so its pending tasks are dropped
    // here, outside mutex_.
    for (auto &entry : queues) {
        DispatchQueue &queue = *entry.second;
        spdlog::info("Queue {} remain task count: {}", queue.name(), queue.size());
        queue.terminate();
        // Releasing this pointer destroys the queue unless a concurrent postToNamedQueue still
        // holds a copy; that copy then keeps it alive until its post returns.
        entry.second.reset();
    }
}

void DispatchQueueManager::postToNamedQueue(const std::string &name, std::function<void()> fn)
{
    std::shared_ptr<DispatchQueue> queue = findShared(name);
    postToQueue(queue.get(), std::move(fn));
}

void postGlobalTask(std::function<void()> fn)
{
    DispatchQueueManager::instance().postToNamedQueue(kGlobalQueue, std::move(fn));
}

void postVideoTask(std::function<void()> fn)
{
    DispatchQueueManager::instance().postToNamedQueue(kVideoQueue, std::move(fn));
}

void postDownloadTask(std::function<void()> fn)
{
    DispatchQueueManager::instance().postToNamedQueue(kDownloadQueue, std::move(fn));
}

void postToQueue(DispatchQueue *queue, std::function<void()> fn)
{
    // A queue with a nonzero flag is never posted to through these helpers.
    if (!queue || queue->flag() != 0)
        return;
    queue->postTask(std::move(fn), TaskQPool::QtPool);
}

void postPoolTask(std::function<void()> fn)
{
    // Bypasses every DispatchQueue: no ordering against other posts.
    TaskQPool::instance().post(std::move(fn), TaskQPool::QtPool);
}
