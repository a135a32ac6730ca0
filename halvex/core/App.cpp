/*
 * Holds the application singleton's start and stop sequences and a drag handler for frameless
 * windows. preInit runs before the Qt application object exists. init starts the worker pools,
 * folders, settings, audio, database, shutdown registry, streaming, platform and video services,
 * then applies the theme. cleanup stops services once the event loop has returned and emits
 * appQuit, whose direct connection may restart the program. The filter installed by init sees
 * every object and moves widgets that carry the canMove property.
 */
#include "halvex/core/App.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/CrashHandler.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/Exit.h"
#include "halvex/core/LocalDatabase.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/Runtime.h"
#include "halvex/core/Setting.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/System.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/video/SDLAudio.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoManager.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

#include <SDL.h>
#include <spdlog/spdlog.h>

App *App::instance()
{
    // Built on the first call and destroyed at process exit; the private constructor makes this
    // the only instance.
    static App app;
    return &app;
}

void App::preInit(bool desktopSettingsAware, bool qtWarnings)
{
    initVersion();
    initQtEnvironment(desktopSettingsAware, qtWarnings);
}

void App::initVersion()
{
    version_ = QStringLiteral("7.4.3");
    spdlog::info("App version: {}", version_.toStdString());
}

bool App::init()
{
    // Installed on the application object, so it sees the events of every object; QCoreApplication
    // must already exist.
    QCoreApplication::instance()->installEventFilter(this);
    // With a direct connection, onAppQuit runs inside the emit at the end of cleanup, without
    // needing the event loop that has already ended.
    connect(this, &App::appQuit, this, &App::onAppQuit, Qt::DirectConnection);

    installCrashHandler();
    spdlog::info("Set dump");

    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();

    // The data folder comes before its Account subfolder, because ensureDir creates one level
    // only.
    ensureDir(appDataPath());
    ensureDir(accountRootPath());

    // Loaded before anything reads it, including the theme applied at the end of init.
    Setting::instance().load(appDataPath());

    // A failed audio start is only logged, and the start continues.
    if (SDL_Init(SDL_INIT_AUDIO) != 0)
        spdlog::error("SDL audio init failed: {}", SDL_GetError());

    LocalDatabase::instance().open((appDataPath() + QStringLiteral("Halvex.db")).toStdString(),
                                   LocalDatabase::kDefaultFlags);

    System::instance().load();

    // The ordered shutdown: the video wall (it feeds the main window's tiles), then the
    // downloads, last the login. Each is registered here and nowhere else.
    Exit::instance()->init();
    Exit::instance()->addComponent(VideoManager::instance(), true);
    Exit::instance()->addComponent(DownloadManager::instance());

    SDLAudioOutput::instance().create();
    SDLAudioRecorder::instance().open();

    StrevoManager::instance().init();

    PlatformHelper::instance()->init();

    VideoManager::instance()->init();

    StyleManager::instance().apply(Setting::instance().themeMode());

    spdlog::info("------------App start finished-------------");
    return true;
}

void App::cleanup()
{
    spdlog::info("------------App cleanup start-------------");

    StrevoManager::instance().cleanup();

    LocalDatabase::instance().close();

    SDLAudioOutput::instance().close();
    SDLAudioRecorder::instance().close();
    SDL_Quit();

    Setting::instance().save();

    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();

    spdlog::info("------------App cleanup finished-------------");
    // Emitted last, so the restart check in onAppQuit runs after every service above is closed.
    emit appQuit();
}

void App::onAppQuit()
{
    // A non-empty Restart runtime flag starts the program again; otherwise nothing happens here.
    if (!getRuntimeFlag(QStringLiteral("Restart")).isEmpty())
        restartApplication(QString());
}

bool App::eventFilter(QObject *watched, QEvent *event)
{
    // Only frameless windows carry "canMove"; every other object passes through.
    if (!watched->property("canMove").toBool())
        return QObject::eventFilter(watched, event);
    // A canMove property on a non-widget object is ignored.
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget)
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    // One pressed_ flag and offset serve every canMove widget.
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            pressed_ = true;
            // The cursor's offset from the window origin, kept so the grip point stays fixed.
            // Example: a press at (500,300) on a window at (400,250) stores (100,50).
            pressOffset_ = mouse->globalPos() - widget->pos();
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        // A release of any button ends the drag.
        pressed_ = false;
        break;
    case QEvent::MouseMove:
        if (pressed_) {
            widget->move(static_cast<QMouseEvent *>(event)->globalPos() - pressOffset_);
            // Returning true consumes the move, so the widget itself does not receive it while it
            // is dragged.
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
