// codec::HandleTable: handle -> shared owner of a wrapper, behind one mutex held only for
// the find, insert or erase (never while a codec works).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace codec {

// Next handle of the process, shared by every table: 10000000, 10000001, ... never 0,
// never reused.
uint32_t nextHandle();

template <typename T>
class HandleTable {
public:
    std::shared_ptr<T> find(uint32_t handle) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(handle);
        return it == map_.end() ? nullptr : it->second;
    }
    void insert(uint32_t handle, std::shared_ptr<T> owner)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        map_[handle] = std::move(owner);
    }
    // Removes the entry and hands its owner to the caller (null when unknown).
    std::shared_ptr<T> take(uint32_t handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(handle);
        if (it == map_.end()) {
            return nullptr;
        }
        std::shared_ptr<T> owner = std::move(it->second);
        map_.erase(it);
        return owner;
    }

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<T>> map_;  // guarded by mutex_
};

} // namespace codec
