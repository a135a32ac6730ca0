// The program's one gateway to the media library (Strevo_*) and to the few device SDK
// calls it makes itself (QUORRAL_*). It adds what the libraries lack: one counted device
// login per serial number shared by every window of the device, the fan-out of a login's
// status to those windows, std::function callbacks routed by media handle, login handle
// or login handle and channel, and the device-information block fetched once per login.
//
// Lock order (this file's locks; no other module's lock is held while one is taken):
//   sessionTableMutex_  is released before a DeviceSession::mutex is taken;
//   DeviceSession::mutex  (held through a login) -> sessionTableMutex_ -> statusMutex_
//                          (released) -> DeviceSessionCallback::mutex: a login enters or
//                          shares its handle and registers its owner's status under the
//                          table lock, the lock a refusal is marked under;
//   onLoginStatus takes sessionTableMutex_ (released) before DeviceSessionCallback::mutex.
//   playerMutex_, statsMutex_, recordMutex_, presetMutex_ are leaves: never held with
//   another lock, and never while a callback runs. The status fan-out alone calls the
//   owners under DeviceSessionCallback::mutex (owners only post).
#pragma once

#include "halvex/video/DeviceSession.h"
#include "halvex/video/MediaApi.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include "halvex/video/PlayerCallbackTable.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace toolkit {
class Timer;
}

class StrevoManager : public QObject
{
public:
    using StatusCallback = DeviceSessionCallback::StatusFn;
    using RecordCallback = std::function<void(const RecordFile *, int count, int code)>;
    using PresetCallback = std::function<void(const PresetInfo *, int count)>;
    using StatisticsCallback = std::function<void(unsigned, const PlayerAVStatistics *)>;

    static StrevoManager &instance();

    // Tests only: the library functions to call from now on (MediaApi::real() restores).
    void setApi(const MediaApi &api);

    // Start-up and shutdown, once each, on the GUI thread.
    void init();
    void cleanup();

    // Sessions. Any thread; they block on the device.
    int login(const std::string &playUrl, const std::string &sn, unsigned *loginHandle,
              const StatusCallback &status, void *owner);
    int logout(unsigned loginHandle, const std::string &sn, bool really, void *owner);
    // While one lives, the logins its thread makes log their try and failure at trace
    // level: a window trying an absent device again and again tells the absence itself,
    // once.
    class QuietLogins
    {
    public:
        QuietLogins();
        ~QuietLogins();
        QuietLogins(const QuietLogins &) = delete;
        QuietLogins &operator=(const QuietLogins &) = delete;
    };
    int getChannelInfo(unsigned loginHandle, const std::string &sn, int channel, ChannelInfo *out);

    // Streams. The table is copied; a failed open registers nothing. Events the library
    // reports while the open runs already reach the table (with the new handle).
    int openReal(unsigned loginHandle, int channel, bool subStream, const PlayerCallbackTable &table,
                 unsigned *mediaHandle, int timeoutMs);
    int openBack(unsigned loginHandle, int channel, int offsetSec, const std::string &fileName,
                 const std::string &startTime, const std::string &endTime, int speed,
                 const PlayerCallbackTable &table, unsigned *mediaHandle, int timeoutMs);
    int closeReal(unsigned mediaHandle);
    int closeBack(unsigned mediaHandle);
    int openAudio(unsigned mediaHandle, int channel);
    int closeAudio(unsigned mediaHandle);
    int openTalk(unsigned mediaHandle, int channel, int sampleRate, int channels);
    int closeTalk(unsigned mediaHandle);
    int sendTalk(unsigned mediaHandle, const unsigned char *pcm, int length);
    int pause(unsigned mediaHandle);
    int resume(unsigned mediaHandle);
    int speed(unsigned mediaHandle, float speed);
    int snap(unsigned mediaHandle);
    int startLocalRecord(unsigned mediaHandle, const std::string &path);
    int stopLocalRecord(unsigned mediaHandle);
    int lowLatencyPlay(unsigned mediaHandle, bool on);
    int resetVideoDecoder(unsigned mediaHandle, bool hardware);
    int enableAVStatistics(unsigned mediaHandle, bool on);
    int setPlayerPrivateCallbacks(unsigned mediaHandle, const StatisticsCallback &callback);

    // Device calls.
    int ptzTurn(unsigned loginHandle, int channel, int command, int speed);
    int ptzFocus(unsigned loginHandle, int channel, bool near, int speed);
    int ptzZoom(unsigned loginHandle, int channel, bool in, int speed);
    int toPreset(unsigned loginHandle, int channel, int index);
    int addPreset(unsigned loginHandle, int channel, int index, const std::string &name);
    int delPreset(unsigned loginHandle, int channel, int index);
    int setPtzHighParam(unsigned loginHandle, int channel, int command, int param, const std::string &text);
    int locate3D(unsigned loginHandle, int channel, int mode, float x, float y, float width, float height);
    int getPreset(unsigned loginHandle, int channel, int timeoutMs, const PresetCallback &callback);
    // Each query is its own request: its reply reaches the callback of the query that asked
    // (whichever window, whatever other query of the same login and channel is in flight),
    // and the callback is called exactly once for an accepted query (0 returned): with the
    // device's answer, or with SDK_ERR_TIMEOUT and no records when no answer came by the
    // query's deadline (a late answer is then dropped). A query the library refuses (code
    // returned) calls nothing. A logout of the login drops its queries without a call.
    int queryRecord(unsigned loginHandle, int channel, const std::string &start, const std::string &end,
                    int value, const RecordCallback &callback);
    // The deadline of a record query in ms: 0 (the default) means the query's own time-out
    // (the device SDK's 5000 ms when it passes 0) plus kRecordGraceMs; tests set it short.
    void setRecordQueryDeadlineMs(int ms) { recordDeadlineMs_.store(ms); }
    static constexpr int kRecordGraceMs = 5000;
    // Record queries waiting for their answer.
    int pendingRecordQueries() const;

    // The C callbacks handed to the library (tests drive them through fakes).
    static const StrevoPlayerCallbacks &playerCallbacks();
    static void onLoginStatus(int code, unsigned loginHandle, void *user);
    static void onStatistics(unsigned mediaHandle, const PlayerAVStatistics *stats, void *user);
    static void onPreset(void *user, unsigned loginHandle, int channel, const PresetInfo *presets, int count);
    static void onRecord(int code, unsigned loginHandle, int channel, const RecordFile *files, int count,
                         void *user);

    // Read-back for tests: whether a media handle has player / statistics callbacks.
    bool hasPlayerCallbacks(unsigned mediaHandle) const;
    bool hasStatisticsCallback(unsigned mediaHandle) const;
    // Device sessions in the table (logged in or not).
    int sessionCount() const;

private:
    StrevoManager();

    static void onFrame(unsigned handle, const AVRealFrame *frame, void *user);
    static void onState(unsigned handle, int state, void *user);
    static void onProgress(unsigned handle, uint64_t ms, void *user);
    static void onError(unsigned handle, int code, void *user);
    static void onRecordProgress(unsigned handle, uint64_t ms, void *user);
    static void onScreenshot(int result, unsigned handle, uint64_t timeMs, const unsigned char *bmp,
                             uint64_t size, void *user);

    // The handle's table, shared: a dispatch takes one reference under the lock instead of
    // copying seven functions per picture; a close meanwhile leaves the running call its
    // table. A handle not registered yet is looked up by the open's token (the library's
    // user data). Null for an unknown handle.
    std::shared_ptr<const PlayerCallbackTable> tableOf(unsigned mediaHandle, void *user) const;
    // Registers the table for the open's duration under a fresh token, which `open`
    // passes to the library as the callbacks' user data, then under the new handle.
    int openStream(const PlayerCallbackTable &table, unsigned *mediaHandle,
                   const std::function<int(unsigned *handle, void *user)> &open);
    void addStatus(unsigned loginHandle, void *owner, const StatusCallback &status, const std::string &sn);
    void removeStatus(unsigned loginHandle, void *owner);
    // A refused login's session leaves its serial number's slot (it stays in
    // loginSessions_ until its last share is logged out). Marked under the table lock
    // before the refusal goes out to the owners: a login sharing the session meanwhile
    // is either registered by then, and told, or sees the mark and logs in afresh.
    void retireRefusedSession(unsigned loginHandle);
    static std::string resultKey(unsigned loginHandle, int channel);
    // A record query's deadline passed: its callback gets SDK_ERR_TIMEOUT (poller thread).
    void expireRecordQuery(uint64_t id);

    // immutable after init (setApi is for tests, before any call)
    // The table in use. setApi (tests) may swap it while queue tasks still call through
    // it, so it is published atomically and every table ever set lives as long as the
    // gateway (a handful of tables in a test run).
    const MediaApi &api() const { return *api_.load(std::memory_order_acquire); }
    std::atomic<const MediaApi *> api_{nullptr};
    std::mutex apiMutex_;                             // guards apiTables_
    std::deque<std::unique_ptr<MediaApi>> apiTables_;  // guarded by apiMutex_

    mutable std::shared_mutex sessionTableMutex_;
    // guarded by sessionTableMutex_
    std::unordered_map<std::string, std::shared_ptr<DeviceSession>> sessions_;
    // Every logged-in session by its login handle, also one that has left sessions_
    // because the device refused it: a logout finds the share it drops by its handle.
    std::map<unsigned, std::shared_ptr<DeviceSession>> loginSessions_;

    std::mutex statusMutex_;
    // guarded by statusMutex_
    std::map<unsigned, std::shared_ptr<DeviceSessionCallback>> status_;

    mutable std::mutex playerMutex_;
    // guarded by playerMutex_
    std::map<unsigned, std::shared_ptr<const PlayerCallbackTable>> players_;
    // The library reports before its open returns (state 0 on the opening thread, the
    // first picture's state from its render thread), when the handle is not known here
    // yet: each open lends its table under a token, the callbacks' user data, until the
    // open returns. Guarded by playerMutex_; tokens are never reused.
    std::map<uintptr_t, std::shared_ptr<const PlayerCallbackTable>> opening_;
    uintptr_t lastOpenToken_ = 0;

    // One record query in flight. The request id travels to the device SDK as the reply's
    // user data, so the reply finds its own query.
    struct RecordQuery {
        unsigned loginHandle = 0;
        int channel = 0;
        int deadlineMs = 0;
        RecordCallback callback;
        std::shared_ptr<toolkit::Timer> deadline;  // cancelled when destroyed
    };
    mutable std::mutex recordMutex_;
    // guarded by recordMutex_; ordered by id, so a key's oldest query comes first
    std::map<uint64_t, RecordQuery> records_;
    uint64_t lastRecordQuery_ = 0;
    std::atomic<int> recordDeadlineMs_{0};

    std::mutex presetMutex_;
    // guarded by presetMutex_
    std::unordered_map<std::string, PresetCallback> presets_;

    mutable std::shared_mutex statsMutex_;
    // guarded by statsMutex_
    std::map<unsigned, StatisticsCallback> stats_;
};

// The play URL as it may be logged: without its query, which carries the device key.
std::string urlForLog(const std::string &url);
