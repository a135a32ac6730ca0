// The registry of the process-wide named queues, and the helpers the program posts with.
//
// Named queues: "global.serial.queue", "video.serial.queue", "download.serial.queue",
// created by init() at application start and removed by stopAll() at cleanup. After
// stopAll() the named helpers find no queue and drop what is posted.
#pragma once

#include "halvex/core/DispatchQueue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class DispatchQueueManager {
public:
    static DispatchQueueManager &instance();

    // The registered queue of that name, else a new queue (name, flag), registered.
    DispatchQueue *createQueue(std::string name, int flag);
    // The registered queue, or null. The pointer stays valid until stopAll().
    DispatchQueue *findQueue(const std::string &name);
    // Creates the three named queues, each with flag 0. Called right after
    // TaskQPool::start().
    void init();
    // Terminates every registered queue, unregisters and destroys it. Does not wait for
    // running tasks: they finish on their own (see DispatchQueue).
    void stopAll();

private:
    friend void postGlobalTask(std::function<void()> fn);
    friend void postVideoTask(std::function<void()> fn);
    friend void postDownloadTask(std::function<void()> fn);

    DispatchQueueManager() = default;

    // findQueue() and postToQueue(), with the queue kept alive for the post even when
    // stopAll() runs at the same time.
    void postToNamedQueue(const std::string &name, std::function<void()> fn);

    std::shared_ptr<DispatchQueue> findShared(const std::string &name);

    std::mutex mutex_;
    // guarded by mutex_
    std::unordered_map<std::string, std::shared_ptr<DispatchQueue>> queues_;
};

// Post to "global.serial.queue", "video.serial.queue" and "download.serial.queue" in
// mode 0. The queue is looked up on every call; no queue, no run, no message.
void postGlobalTask(std::function<void()> fn);
void postVideoTask(std::function<void()> fn);
void postDownloadTask(std::function<void()> fn);
// Posts in mode 0 when the queue exists and its flag is 0; otherwise drops the function
// without running it and without a message.
void postToQueue(DispatchQueue *queue, std::function<void()> fn);
// Qt's global pool, unordered against everything else.
void postPoolTask(std::function<void()> fn);
