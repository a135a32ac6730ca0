// Helpers of the tile and grid tests: the engine calls a tile makes, recorded as texts,
// and a bounded wait that keeps the event loop (and deferred deletes) turning.
#pragma once

#include "halvex/platform/PermissionManager.h"
#include "halvex/widgets/VideoWindow.h"
#include "tests/WaitScale.h"

#include <QDate>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

// Installs recorders for every engine call while alive; restores the defaults after.
class EngineRecorder
{
public:
    EngineRecorder()
    {
        VideoWindow::EngineCalls &c = VideoWindow::engineCalls();
        auto rec = [this](const char *name) { return [this, name](QWidget *w) { add(name, w); }; };
        c.closeVideo = rec("closeVideo");
        c.playAudio = rec("playAudio");
        c.closeAudio = rec("closeAudio");
        c.openTalk = rec("openTalk");
        c.closeTalk = rec("closeTalk");
        c.snap = rec("snap");
        c.startLocalRecord = rec("startLocalRecord");
        c.stopLocalRecord = rec("stopLocalRecord");
        c.closeAudioOutput = rec("closeAudioOutput");
        c.changeStream = [this](QWidget *w, bool toggle, bool sub) {
            add(std::string("changeStream(") + (toggle ? "1," : "0,") + (sub ? "sub)" : "main)"), w);
        };
        c.enableAVStatistics = [this](QWidget *w, bool on) { add(on ? "statistics(on)" : "statistics(off)", w); };
        c.pause = [this](QWidget *w, bool p) { add(p ? "pause(1)" : "pause(0)", w); };
        c.queryRecord = [this](QWidget *w, const QDate &) { add("queryRecord", w); };
        c.locate3D = [this](QWidget *w, int d, float cx, float cy, float fw, float fh) {
            add("locate3D", w);
            located.push_back({float(d), cx, cy, fw, fh});
        };
        c.openAudioOutput = [this](QWidget *, int, int, int) {
            ++opens;
            return openSucceeds;
        };
        c.playAudioOutput = [this](QWidget *, const char *, int64_t, int) { ++plays; };
        c.pageGrid = [this] { return grid; };
    }
    ~EngineRecorder() { VideoWindow::engineCalls() = VideoWindow::defaultEngineCalls(); }
    EngineRecorder(const EngineRecorder &) = delete;
    EngineRecorder &operator=(const EngineRecorder &) = delete;

    void add(const std::string &name, QWidget *w)
    {
        calls.push_back(w && !w->objectName().isEmpty() ? name + "@" + w->objectName().toStdString() : name);
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    std::vector<std::string> calls;
    std::vector<std::vector<float>> located; // direction, centre x, centre y, width, height
    bool openSucceeds = true;
    int opens = 0;
    int plays = 0;
    int grid = 4;
};

// Grants the named permissions (platform names) for the objects built while alive.
class Granted
{
public:
    explicit Granted(const QString &authorities)
    {
        PermissionManager::instance()->clear();
        if (!authorities.isEmpty())
            PermissionManager::instance()->parse(QString(), authorities);
    }
    ~Granted() { PermissionManager::instance()->clear(); }
};

inline bool waitFor(const std::function<bool()> &fn, int ms = 5000)
{
    return QTest::qWaitFor(fn, halvextest::scaledMs(ms));
}

// Delivers the queued connections of the signals just emitted.
inline void deliver()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}
