// The client's working window: title bar, store tree with its search and the PTZ panel on
// the left, the video wall and its control area on the right. Opened by the login window
// after a successful login, destroyed by the ordered shutdown.
//
// The window handles the title-bar buttons, the tree's clicks and context menu, the
// search field, the grid buttons, the playback date, a tile's credentials request, the
// download-time dialog and the kick-out after an expired login; MainWndCore connects the
// managers and the control area. Permissions are applied once, while the form is built.
// GUI thread only; the one entry from another thread is the platform's unauthorised
// handler, which only queues the kick-out to the GUI thread.
#pragma once

#include "halvex/widgets/FramelessWidget.h"

#include <QDate>
#include <QDateTime>
#include <QModelIndex>
#include <QPoint>

class Exit;
class MainWndCore;
class QLayout;
class QScreen;
class PtzWidget;

namespace Ui {
class MainWnd;
}

class MainWnd : public FramelessWidget
{
    Q_OBJECT
public:
    explicit MainWnd(QWidget *parent = nullptr);
    ~MainWnd() override;

    // The process-wide main window: set by the login window once shown, deleted by the
    // ordered shutdown. destroyInstance does nothing when none is set; otherwise it
    // rejects the window's open dialogs (a kick-out may arrive while one runs its own
    // event loop on a slot's stack) and deletes the window with deleteLater, so that those
    // slots return first. The deferred delete runs when control is back in an outer event
    // loop, or when the program flushes deferred deletes after its event loop ended.
    static void setInstance(MainWnd *wnd);
    static MainWnd *getInstance();
    static void destroyInstance();

    // The shutdown coordinator the window starts (close, logout, kick-out); tests give
    // their own. Null: Exit::instance().
    static void setExitCoordinator(Exit *exit);

    Ui::MainWnd *form() const { return ui; }
    MainWndCore *controller() const { return core; }
    // Null without the PTZ permission.
    PtzWidget *ptzPanel() const { return ptzWidget; }

    // The playback time a date change asks for: `date` at the time last picked on the
    // timeline, or at 00:00:00 while none was picked (picked is null).
    static QDateTime backTime(const QDate &date, const QDateTime &picked);

    // Plain setters on the form, used by the controller.
    void setPageBtnEnabled(bool on);
    void setPlaybackBtnEnabled(bool on);
    void setStreamBtnEnabled(bool on);
    void setChannelBtnEnabled(bool on);
    void setStoreTabHoverEnabled(bool on);
    void setPtzCurrentWidget(QWidget *tile);
    void setStreamStyle(bool subStream);
    void updateStoreTree();

public slots:
    void onKickOutTip();
    void onCloseBtnClicked();
    void onMaxBtnClicked();
    void onMinBtnClicked();
    void onAccountBtnClicked();
    void onDownLoadListBtnClicked();
    void onSettingBtnClicked();
    void onSearchActionTriggered();
    void onPtzShowBtnClicked();
    void onTreeViewMenuRequested(const QPoint &pos);
    void onTreeViewDoubleClicked(const QModelIndex &index);
    void onTreeViewClicked(const QModelIndex &index);
    void onVideoChannelLayoutBtnClicked();
    void onVideoAuth(QWidget *tile);
    void onDateChanged(QDate date);
    void onDownloadTimeBtnClicked();

protected:
    void resizeEvent(QResizeEvent *event) override;
    // A window-manager close (Alt+F4) takes the close button's path and is ignored: Qt
    // would otherwise end the event loop with its last window and skip the ordered
    // shutdown (nothing saved, no logout).
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void initForm();
    void initTree();
    void initVideoPanel();
    void initSearch();
    void initVideoChannel();
    void initPlayback();
    void initPtz();
    void initDownload();
    void initLoopVideo();
    void installUnauthorizedHandler();
    // Checks the grid button of what the wall shows: the full-screen button while the
    // panel is full screen, else the button of the number of tiles in the grid (a
    // maximised tile counts as one); none for a grid no button offers.
    void checkGridButton();
    // On a screen narrower than the designed window the control row's spacings, the
    // control area's side margins and the slack around its right-hand buttons give way
    // (values in the source file); on a wider one the form's own values, kept by
    // keepDesignedValues, apply. Followed when the window changes screens.
    void keepDesignedValues();
    void fitToScreen(const QScreen *screen);
    void followScreenChanges();
    // The layout of the loop-play bar's buttons (pause, play and its menu), or null.
    QLayout *loopBarLayout() const;
    // Rejects every visible dialog below the window, innermost first.
    void rejectOpenDialogs();

    static Exit *exitCoordinator();

    Ui::MainWnd *ui;
    MainWndCore *core = nullptr;
    PtzWidget *ptzWidget = nullptr;

    // A kick-out prompt has been shown: later 401s (queued while it ran) do nothing.
    bool kickOutShown_ = false;
    // The download list runs: a restored queue announces each task, and each would open
    // another list inside the last one.
    bool downloadListOpen_ = false;

    // The form's own values of what gives way on a narrow screen.
    struct FormValues {
        int gridSpacing = 0;
        int playbackSpacing = 0;
        int controlRowSpacing = 0;
        int loopBarSpacing = 0;
        int controlSideMargin = 0;
        int topRightSpacing = 0;
        int topRightWidth = 0;
    };
    FormValues designed_;
    bool narrowScreen_ = false;
};
