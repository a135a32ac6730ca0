/*
 * Plays the selected window's sound and captures talk audio through SDL2. SDLAudioHelper keeps a
 * map of registered windows, each with its stream format and a generation number, and forwards
 * each block to the single SDLAudioOutput. The output reopens its SDLAudioEngine whenever a
 * block's format differs from the one it is open at, then queues the bytes. Closing a window is
 * deferred to a global queue task, and the output closes only once the map is empty.
 * SDLAudioRecorder opens a capture device paused and counts users: the first start unpauses it,
 * the last stop pauses it, and SDL's audio thread hands captured blocks to the data callback.
 */
#include "halvex/video/SDLAudio.h"

#include "halvex/core/DispatchQueueManager.h"

#include <SDL.h>

#include <spdlog/spdlog.h>

#include <chrono>

// --- SDLAudioEngine --------------------------------------------------------------------------

bool SDLAudioEngine::open(int rate, int bits, int channels)
{
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = rate;
    // A depth of 16 opens little-endian signed samples; any other value opens signed 8-bit.
    want.format = bits == 16 ? AUDIO_S16LSB : AUDIO_S8;
    want.channels = static_cast<Uint8>(channels);
    want.samples = 4096;
    // With no callback, SDL plays only what SDL_QueueAudio has queued, so queue() is the only way
    // sound reaches this device.
    want.callback = nullptr;  // queued
    // No allowed change: SDL converts to the device, so the queued blocks always match
    // the format they are written in.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    // SDL returns 0 on failure, and id 1 belongs to the legacy SDL_OpenAudio device, so anything
    // below 2 counts as no device. id_ is reset so that close() skips it.
    if (id < 2) {
        id_ = 0;
        return false;
    }
    id_ = id;
    // Unpaused at once, so the first queued block plays as soon as it arrives.
    SDL_PauseAudioDevice(id_, 0);
    return true;
}

void SDLAudioEngine::close()
{
    // An id of 0 means nothing is open, so calling close() twice, or before any open, does
    // nothing.
    if (id_ != 0)
        SDL_CloseAudioDevice(id_);
    id_ = 0;
}

void SDLAudioEngine::queue(const void *data, uint32_t length)
{
    // SDL copies the bytes into its queue, so the caller may reuse its buffer once this returns.
    // The result of the call is ignored.
    SDL_QueueAudio(id_, data, length);
}

// --- SDLAudioOutput --------------------------------------------------------------------------

namespace {
int64_t monotonicMs()
{
    // steady_clock is monotonic, so the once-a-second log limit is not affected by wall-clock
    // changes.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

SDLAudioOutput &SDLAudioOutput::instance()
{
    static SDLAudioOutput output;
    return output;
}

void SDLAudioOutput::create()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Until this runs, engine_ is null: open() returns false and play() drops every block.
    engine_ = std::make_shared<SDLAudioEngine>();
}

bool SDLAudioOutput::open(int rate, int bits, int channels)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_l(rate, bits, channels);
}

bool SDLAudioOutput::open_l(int rate, int bits, int channels)
{
    // An output that is already open returns true whatever format is asked for; only play() closes
    // it first when the format differs.
    if (opened_)
        return true;
    if (!engine_)
        return false;
    if (engine_->open(rate, bits, channels)) {
        rate_ = rate;
        bits_ = bits;
        channels_ = channels;
        opened_ = true;
        // A success rearms the limit, so the first failure after a good open is logged at once.
        failLogged_ = false;
        spdlog::info("Audio sample:{} format:{} channels:{} open ok", rate, bits, channels);
        return true;
    }
    opened_ = false;
    // Every block of a window that plays tries again: without a device that is tens of
    // failures a second, logged once a second.
    const int64_t now = nowMs_ ? nowMs_() : monotonicMs();
    // Example: failures at 0, 300, 900 and 1000 ms. The one at 0 is logged. The ones at 300 and
    // 900 are under 1000 ms after it and stay silent. The one at 1000 is logged, because 1000 - 0
    // is not below 1000, and it starts a new period.
    if (failLogged_ && now - failLoggedMs_ < kOpenFailLogPeriodMs)
        return false;
    spdlog::error("Audio sample:{} format:{} channels:{} open fail", rate, bits, channels);
    failLogged_ = true;
    failLoggedMs_ = now;
    return false;
}

void SDLAudioOutput::setClock(std::function<int64_t()> nowMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nowMs_ = std::move(nowMs);
    // Rearming means the first failure under the new clock logs whatever timestamp the old clock
    // left.
    failLogged_ = false;
}

void SDLAudioOutput::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    close_l();
}

void SDLAudioOutput::close_l()
{
    if (engine_)
        engine_->close();
    opened_ = false;
    // The line names the last opened format, even when no device was open.
    spdlog::info("Audio sample:{} format:{} channels:{} close ok", rate_, bits_, channels_);
}

void SDLAudioOutput::play(const void *data, uint32_t length, int rate, int bits, int channels)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!engine_)
        return;
    // If either value is unknown, both fall back, so a block never plays at a mix of its own and
    // the old format. The rate is always the block's own.
    if (bits <= 0 || channels <= 0) {
        bits = bits_;
        channels = channels_;
    }
    if (bits <= 0 || channels <= 0)
        return;  // no format to open at: never guessed
    // Example: the output is open at 8000/16/1 and a block arrives at 16000/16/1. The rate
    // differs, so the device is closed and reopened at 16000. If that open fails, opened_ stays
    // false, this block is dropped, and the next block tries again.
    if (!opened_ || rate != rate_ || bits != bits_ || channels != channels_) {
        if (opened_)
            close_l();
        open_l(rate, bits, channels);
    }
    if (opened_)
        engine_->queue(data, length);
}

bool SDLAudioOutput::isOpened() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

int SDLAudioOutput::sampleRate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
}

// --- SDLAudioHelper --------------------------------------------------------------------------

SDLAudioHelper &SDLAudioHelper::instance()
{
    static SDLAudioHelper helper;
    return helper;
}

bool SDLAudioHelper::openAudio(QWidget *window, int rate, int bits, int channels)
{
    if (!window)
        return false;
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a window new to the map calls open. Re-registering a known window refreshes its
        // generation and format and returns true, even if the output is not open.
        added = !windows_.contains(window);
        // The stream's format stays with the registration: a failed open is retried by
        // the window's blocks at this format.
        windows_[window] = Registration{++generation_, bits, channels};
    }
    if (!added)
        return true;
    return SDLAudioOutput::instance().open(rate, bits, channels);
}

void SDLAudioHelper::playAudio(QWidget *window, const void *data, uint32_t length, int rate)
{
    bool known = false;
    Registration format;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(window);
        known = it != windows_.end();
        // An unknown window is registered with format 0/0 and its first block is dropped. Later
        // blocks play at the output's last-opened format, or are dropped if it was never opened.
        if (known)
            format = it.value();
        else
            windows_.insert(window, Registration{++generation_, 0, 0});
    }
    if (known)
        SDLAudioOutput::instance().play(data, length, rate, format.bits, format.channels);
}

void SDLAudioHelper::closeAudio(QWidget *window)
{
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // For an unknown window, value() yields a default Registration with generation 0, which
        // remove() treats as "erase whatever is registered".
        generation = windows_.value(window).generation;
    }
    // The removal runs later on the global serial queue. `this` is the static instance, so it
    // outlives the task.
    postGlobalTask([this, window, generation] { remove(window, generation); });
}

void SDLAudioHelper::remove(QWidget *window, uint64_t generation)
{
    bool empty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (window) {
            auto it = windows_.find(window);
            // A window that opened again after asking to close keeps its place.
            if (it != windows_.end() && (generation == 0 || it.value().generation == generation))
                windows_.erase(it);
        }
        // Emptiness is checked even when nothing was erased, so a task for an unknown window still
        // closes an output left with no windows.
        empty = windows_.isEmpty();
    }
    // The close runs after mutex_ is released, so the helper's lock is never held inside
    // SDLAudioOutput.
    if (empty)
        SDLAudioOutput::instance().close();
}

bool SDLAudioHelper::isRegistered(QWidget *window) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return windows_.contains(window);
}

// --- SDLAudioRecorder ------------------------------------------------------------------------

SDLAudioRecorder &SDLAudioRecorder::instance()
{
    static SDLAudioRecorder recorder;
    return recorder;
}

void SDLAudioRecorder::open()
{
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = 8000;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    // At 8000 Hz, 320 samples give a callback about every 40 ms, each 640 bytes of mono 16-bit
    // PCM.
    want.samples = 320;
    want.callback = &SDLAudioRecorder::onCapture;
    want.userdata = nullptr;
    // The second argument opens a capture device. SDL opens devices paused, so nothing is captured
    // until start().
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 1, &want, nullptr, 0);
    if (id < 2) {
        spdlog::error("Open audio device error: {}", id);
        id_ = 0;
        return;
    }
    id_ = id;
}

void SDLAudioRecorder::close()
{
    if (id_ != 0)
        SDL_CloseAudioDevice(id_);
    id_ = 0;
    // The user count is reset with the device, so the next open starts with no users.
    std::lock_guard<std::mutex> lock(countMutex_);
    count_ = 0;
}

void SDLAudioRecorder::setDataCallback(DataCallback callback)
{
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback_ = std::move(callback);
}

void SDLAudioRecorder::start()
{
    std::lock_guard<std::mutex> lock(countMutex_);
    // Only the step from 0 to 1 unpauses the device; later starts just count.
    if (count_ == 0 && id_ != 0)
        SDL_PauseAudioDevice(id_, 0);
    ++count_;
    spdlog::info("Audio record started, count: {}", count_);
}

void SDLAudioRecorder::stop()
{
    std::lock_guard<std::mutex> lock(countMutex_);
    // Extra stops are ignored, so the count never goes below 0.
    if (count_ <= 0)
        return;
    if (--count_ == 0 && id_ != 0)
        SDL_PauseAudioDevice(id_, 1);
    spdlog::info("Audio record stopped");
}

int SDLAudioRecorder::userCount() const
{
    std::lock_guard<std::mutex> lock(countMutex_);
    return count_;
}

void SDLAudioRecorder::onCapture(void *, uint8_t *stream, int length)
{
    // The device was opened with no userdata, so the callback reaches the singleton directly.
    SDLAudioRecorder &self = instance();
    // Holding callbackMutex_ during the call makes setDataCallback wait for a running callback, so
    // a replaced callback is not called after setDataCallback returns.
    std::lock_guard<std::mutex> lock(self.callbackMutex_);
    if (self.callback_ && length > 0)
        self.callback_(reinterpret_cast<const char *>(stream), static_cast<unsigned>(length));
}
