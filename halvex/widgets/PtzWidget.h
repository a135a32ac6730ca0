// The pan-tilt-zoom side panel: direction pad and speed, focus and zoom, the camera's named
// presets and a raw advanced command, all sent to the video engine for the current window.
#pragma once

#include "halvex/video/VideoTypes.h"

#include <QPointer>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <memory>

namespace Ui {
class PtzWnd;
}

// Where the panel's camera actions go. The default forwards to VideoManager and reads the
// operator's preset right from PermissionManager; tests put a recorder in its place.
class PtzBackend {
public:
    virtual ~PtzBackend() = default;
    virtual void ptzTurn(QWidget *window, int command, int speed) = 0;
    virtual void ptzFocus(QWidget *window, bool near, int speed) = 0;
    virtual void ptzZoom(QWidget *window, bool in, int speed) = 0;
    virtual void getPreset(QWidget *window) = 0;
    virtual void addPreset(QWidget *window, int index, const QString &name) = 0;
    virtual void delPreset(QWidget *window, int index) = 0;
    virtual void toPreset(QWidget *window, int index) = 0;
    virtual void setPtzHighParam(QWidget *window, int command, int parameter, const QString &text) = 0;
    virtual bool hasPtzPreset() const = 0;
};

class PtzWidget : public QWidget {
    Q_OBJECT
public:
    // backend null: the video engine (and its videoPresetChange) with the signed-in
    // operator's rights. The panel does not own an injected backend.
    explicit PtzWidget(QWidget *parent = nullptr, PtzBackend *backend = nullptr);
    ~PtzWidget() override;

    void setCurrentWidget(QWidget *window);
    QWidget *currentWidget() const { return currentWindow_; }

    int selectedRow() const { return selectedRow_; }
    const QVector<PtzPreset> &allPresets() const { return allPresets_; }
    const QVector<PtzPreset> &namedPresets() const { return namedPresets_; }
    bool isTurning() const { return repeatTimer_->isActive(); }

signals:
    void widgetHide();

public slots:
    void onPtzReturnBtnClicked();
    void onDirection(int value);
    void onPtzAddPresetBtnClicked();
    void onPtzDelPresetBtnClicked();
    void onPtzTurnPresetBtnClicked();
    void onPtzFocusIncBtnClicked();
    void onPtzFocusDecBtnClicked();
    void onPtzZoomIncBtnClicked();
    void onPtzZoomDecBtnClicked();
    void onPtzHighBtnClicked();
    void onPresetChanged(QWidget *wnd, QVector<PtzPreset> preset);
    void onPresetNameAdd(QString name);
    void delayStop(int ms);

private:
    void repeatTurn();
    void stopTurning();
    void clearPresets();

    Ui::PtzWnd *ui_;
    QTimer *repeatTimer_ = nullptr;
    QWidget *currentWindow_ = nullptr;
    int lastDirection_ = 0;
    int turnCommand_ = 0;
    int speed_ = 5;
    int selectedRow_ = -1;
    QVector<PtzPreset> allPresets_;
    QVector<PtzPreset> namedPresets_;
    // The window the held direction turns: its repeats and its stop go there even when
    // the current window has changed in between.
    QPointer<QWidget> turnWindow_;
    std::unique_ptr<PtzBackend> ownBackend_;
    PtzBackend *backend_;
};
