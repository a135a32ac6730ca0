// The base of the main window: a frameless, resizable, movable top-level widget.
//
// An 8 px band along the edges resizes the window and the empty part of a title-bar
// widget of the subclass's choosing moves it; a double click there toggles maximised,
// as a system caption does. Presses are classified by hitTest() (a pure function) in a
// filter on the window's QWindow, before any child sees them: a band asks the window
// manager to resize (QWindow::startSystemResize), the caption to move
// (QWindow::startSystemMove); when the window manager refuses (none running, or one
// without _NET_WM_MOVERESIZE) the window follows the mouse itself until the release (a
// maximised or full-screen one stays put). Only a window in the normal state has a band.
//
// The system's suspend minimises the window and the resume shows it normal again; on
// Linux the signal is logind's PrepareForSleep on the system bus (no bus: not followed;
// only the owner of logind's name is listened to).
// GUI thread only.
#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

#include <functional>

class QWindow;

class FramelessWidget : public QWidget {
    Q_OBJECT
public:
    // What a point of the window is; the numbers are those of the Windows hit-test codes.
    enum HitArea {
        HitNone = 0,
        HitCaption = 2,
        HitLeft = 10,
        HitRight = 11,
        HitTop = 12,
        HitTopLeft = 13,
        HitTopRight = 14,
        HitBottom = 15,
        HitBottomLeft = 16,
        HitBottomRight = 17,
    };
    Q_ENUM(HitArea)

    // The area of point p (window coordinates) of a window of `size`: with `resizable`
    // the corners first, then the edges (strict comparisons: the left and top bands are
    // `border` px wide, the right and bottom ones border - 1); otherwise, or inside, the
    // caption when `onCaption`; else HitNone.
    static HitArea hitTest(const QPoint &p, const QSize &size, int border, bool resizable, bool onCaption);
    // The window edges a resize area moves; none for the caption and HitNone.
    static Qt::Edges edgesOf(HitArea area);

    explicit FramelessWidget(QWidget *parent = nullptr);
    ~FramelessWidget() override;

    // The widget whose empty area (no child under the point) is the caption. Its own
    // rectangle is tested in window coordinates: it is meant to sit at the top-left.
    void setTitleBar(QWidget *bar);
    QWidget *titleBar() const { return titleBar_; }
    int borderWidth() const { return borderWidth_; }
    bool isResizable() const { return resizable_; }
    // hitTest() for a point of this window with its title bar.
    HitArea hitTestAt(const QPoint &p) const;

    // Whether frameless widgets built from now on follow the system's suspend and resume
    // (on by default). Off for processes without a user session, such as tests: the bus
    // connection starts a thread of Qt's.
    static void setFollowSystemSleep(bool on);
    // The D-Bus address of the bus that announces them, for frameless widgets built from
    // now on; empty (the default) for the system bus.
    static void setSleepBusAddress(const QString &address);

    // Starts a system move (no edges) or resize; returns false when the window manager
    // refuses. The default calls QWindow::startSystemMove / startSystemResize.
    using SystemDrag = std::function<bool(QWindow *window, Qt::Edges edges)>;
    void setSystemDrag(SystemDrag drag);
    // A move or resize that follows the mouse without the window manager is running.
    bool isManualDragActive() const { return manualArea_ != HitNone; }

signals:
    // Once per change of the window state; true unless the new state is normal.
    void windowStateChange(bool max);

public slots:
    // logind's PrepareForSleep: true before the suspend (minimise), false after the
    // resume (show normal).
    void onPrepareForSleep(bool sleeping);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Mouse events of the window before they reach a child; true when consumed.
    bool windowMouseEvent(QMouseEvent *event);
    // The resize cursor over the band, as an application override cursor while the
    // pointer is there.
    void updateHoverCursor(const QPoint &p);
    void restoreCursor();
    void followManualDrag(const QPoint &globalPos);
    void watchWindow();
    // Subscribes to the system's suspend and resume (platform file).
    void watchSleep();

    int borderWidth_ = 8;
    bool resizable_ = true;
    QWidget *titleBar_ = nullptr; // not owned
    Qt::WindowStates lastState_ = Qt::WindowNoState;
    SystemDrag systemDrag_;
    QWindow *watchedWindow_ = nullptr;
    bool cursorOverridden_ = false;
    // A move or resize the window manager refused, followed by hand until the release.
    HitArea manualArea_ = HitNone;
    QPoint manualStartGlobal_;
    QRect manualStartGeometry_;
};
