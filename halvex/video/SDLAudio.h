// Sound of the selected video window and the operator's voice for talk, through SDL2's
// audio devices.
//
// SDLAudioEngine is one output device; SDLAudioOutput the process-wide output (one engine
// and the format it was opened with); SDLAudioHelper the register of the windows that
// send sound to it (opened for the first, closed when the last leaves); SDLAudioRecorder
// the talk capture device, shared by the talking windows through a user count.
//
// Lock order: SDLAudioHelper::mutex_ is released before SDLAudioOutput is called;
// SDLAudioOutput::mutex_ and the recorder's two mutexes are leaves (the recorder's
// callback mutex is held while the data callback runs on SDL's audio thread).
#pragma once

#include <QMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QWidget;

class SDLAudioEngine
{
public:
    // Default playback device at this format; no format change allowed (SDL converts).
    // Unpaused at once. false when SDL gives no device.
    bool open(int rate, int bits, int channels);
    void close();
    void queue(const void *data, uint32_t length);
    uint32_t deviceId() const { return id_; }

private:
    uint32_t id_ = 0;
};

class SDLAudioOutput
{
public:
    static SDLAudioOutput &instance();

    // A new engine, replacing any earlier one (start-up).
    void create();
    // Opens the device at this format unless it is open already; logs "open ok"/"open fail"
    // ("open fail" at most once a second, however often opens fail).
    bool open(int rate, int bits, int channels);
    // Closes the device; logs "close ok".
    void close();
    // Queues a block of a stream in this format. A closed output, or one open at another
    // format, is (re-)opened at the block's format first; bits or channels 0 (not known)
    // take the format the output was last opened with, and a block of an unknown format
    // on an output never opened is dropped.
    void play(const void *data, uint32_t length, int rate, int bits, int channels);

    bool isOpened() const;
    int sampleRate() const;

    // The clock of the "open fail" limit, milliseconds of a monotonic clock (tests).
    void setClock(std::function<int64_t()> nowMs);

    static constexpr int64_t kOpenFailLogPeriodMs = 1000;

private:
    bool open_l(int rate, int bits, int channels);
    void close_l();

    mutable std::mutex mutex_;
    // guarded by mutex_
    bool opened_ = false;
    int rate_ = 0;
    int bits_ = 0;
    int channels_ = 0;
    std::shared_ptr<SDLAudioEngine> engine_;
    std::function<int64_t()> nowMs_;
    bool failLogged_ = false;
    int64_t failLoggedMs_ = 0;
};

class SDLAudioHelper
{
public:
    static SDLAudioHelper &instance();

    // Registers the window with its stream's format; the first window opens the output.
    // false for a null window.
    bool openAudio(QWidget *window, int rate, int bits, int channels);
    // Plays a block of a registered window at the format it registered with (a first
    // block only registers it, without a format).
    void playAudio(QWidget *window, const void *data, uint32_t length, int rate);
    // Removes the window on "global.serial.queue"; the last one closes the output. A
    // window that opened again meanwhile stays.
    void closeAudio(QWidget *window);

    bool isRegistered(QWidget *window) const;

private:
    // Runs the removal now (the queued part of closeAudio).
    void remove(QWidget *window, uint64_t generation);

    struct Registration {
        uint64_t generation = 0;  // of its last open
        int bits = 0;             // the stream's format; 0: not known
        int channels = 0;
    };

    mutable std::mutex mutex_;
    // guarded by mutex_: the registered windows
    QMap<QWidget *, Registration> windows_;
    uint64_t generation_ = 0;
};

class SDLAudioRecorder
{
public:
    using DataCallback = std::function<void(const char *pcm, unsigned size)>;

    static SDLAudioRecorder &instance();

    // Opens the default capture device (8000 Hz, mono, 16-bit, 320 samples), paused.
    void open();
    void close();
    void setDataCallback(DataCallback callback);
    // The first user unpauses the device, the last pauses it.
    void start();
    void stop();
    int userCount() const;

private:
    static void onCapture(void *user, uint8_t *stream, int length);

    uint32_t id_ = 0;
    std::mutex callbackMutex_;
    DataCallback callback_;  // guarded by callbackMutex_
    mutable std::mutex countMutex_;
    int count_ = 0;  // guarded by countMutex_
};
