/*
 * Connects the pan-tilt-zoom panel's controls to a PtzBackend for the current window. The backend
 * is either an injected one or its own EngineBackend forwarding to VideoManager. A held direction
 * sends a turn and repeats it every 500 ms until a stop. Focus and zoom send one move and a stop
 * 500 ms later. Presets arrive through onPresetChanged: all slots go into allPresets_, only named
 * ones into the list and namedPresets_. Each add, delete or advanced command clears the list and
 * asks the backend for presets again. setCurrentWidget stops any turn before switching windows.
 */
#include "halvex/widgets/PtzWidget.h"

#include "halvex/core/StyleSheet.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/PresetAddWnd.h"
#include "halvex/widgets/PtzDirectionWidget.h"
#include "halvex/widgets/PushButton.h"
#include "halvex/widgets/Slider.h"

#include "ui_PtzWidget.h"

#include <QDebug>

namespace {

// Sent as the stop for turns and for the delayed stop after focus and zoom.
constexpr int kStopCommand = 18;
// Preset commands of the device: call, store, delete.
constexpr int kPresetCall = 15;
constexpr int kPresetStore = 16;
constexpr int kPresetDelete = 17;

// Forwards each call unchanged to the VideoManager singleton and reads the preset right from
// PermissionManager.
class EngineBackend : public PtzBackend {
public:
    void ptzTurn(QWidget *w, int command, int speed) override { VideoManager::instance()->ptzTurn(w, command, speed); }
    void ptzFocus(QWidget *w, bool near, int speed) override { VideoManager::instance()->ptzFocus(w, near, speed); }
    void ptzZoom(QWidget *w, bool in, int speed) override { VideoManager::instance()->ptzZoom(w, in, speed); }
    void getPreset(QWidget *w) override { VideoManager::instance()->getPreset(w); }
    void addPreset(QWidget *w, int index, const QString &name) override
    {
        VideoManager::instance()->addPreset(w, index, name);
    }
    void delPreset(QWidget *w, int index) override { VideoManager::instance()->delPreset(w, index); }
    void toPreset(QWidget *w, int index) override { VideoManager::instance()->toPreset(w, index); }
    void setPtzHighParam(QWidget *w, int command, int parameter, const QString &text) override
    {
        VideoManager::instance()->setPtzHighParam(w, command, parameter, text);
    }
    bool hasPtzPreset() const override { return PermissionManager::instance()->hasPtzPreset(); }
};

// Maps the pad's values to device turn commands, for example left (1) to 2. Anything else,
// including 0, maps to stop.
int turnCommandOf(int direction)
{
    switch (direction) {
    case 1: return 2;
    case 2: return 1;
    case 3: return 4;
    case 4: return 3;
    default: return kStopCommand;
    }
}

}  // namespace

PtzWidget::PtzWidget(QWidget *parent, PtzBackend *backend) : QWidget(parent), ui_(new Ui::PtzWnd)
{
    if (!backend) {
        // Only a backend the panel created is owned. An injected one is used through the raw
        // pointer and never deleted.
        ownBackend_ = std::make_unique<EngineBackend>();
        backend = ownBackend_.get();
    }
    backend_ = backend;
    ui_->setupUi(this);
    // The control row's columns are all fixed in width: packed to the left, the pad keeps
    // the 15 px inset of the preset and advanced rows below at any panel width, instead of
    // drifting right as the row shares out its spare room.
    ui_->horizontalLayout_2->setAlignment(Qt::AlignLeft);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_StyledBackground);

    connect(ui_->ptzReturnBtn, &QPushButton::clicked, this, &PtzWidget::onPtzReturnBtnClicked);
    connect(ui_->ptzDirectionWidget, &PtzDirectionWidget::direction, this, &PtzWidget::onDirection);
    connect(ui_->ptzSpeedSlider, &QSlider::valueChanged, this, [this](int v) { speed_ = v; });
    connect(ui_->ptzFocusIncBtn, &QPushButton::clicked, this, &PtzWidget::onPtzFocusIncBtnClicked);
    connect(ui_->ptzFocusDecBtn, &QPushButton::clicked, this, &PtzWidget::onPtzFocusDecBtnClicked);
    connect(ui_->ptzZoomIncBtn, &QPushButton::clicked, this, &PtzWidget::onPtzZoomIncBtnClicked);
    connect(ui_->ptzZoomDecBtn, &QPushButton::clicked, this, &PtzWidget::onPtzZoomDecBtnClicked);
    connect(ui_->ptzAddPresetBtn, &QPushButton::clicked, this, &PtzWidget::onPtzAddPresetBtnClicked);
    connect(ui_->ptzDelPresetBtn, &QPushButton::clicked, this, &PtzWidget::onPtzDelPresetBtnClicked);
    connect(ui_->ptzTurnPresetBtn, &QPushButton::clicked, this, &PtzWidget::onPtzTurnPresetBtnClicked);
    connect(ui_->ptzPresetListWidget, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { selectedRow_ = ui_->ptzPresetListWidget->row(item); });
    connect(ui_->ptzPresetListWidget, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        selectedRow_ = ui_->ptzPresetListWidget->row(item);
        onPtzTurnPresetBtnClicked();
    });
    connect(ui_->ptzHighBtn, &QPushButton::clicked, this, &PtzWidget::onPtzHighBtnClicked);
    // Preset replies are connected only with the own backend. With an injected one, presets must
    // be delivered by calling onPresetChanged. Queued, so the slot runs later in the event loop.
    if (ownBackend_)
        connect(VideoManager::instance(), &VideoManager::videoPresetChange, this, &PtzWidget::onPresetChanged,
                Qt::QueuedConnection);

    // Checked once at construction; a later change of the right does not show or hide the row.
    if (!backend_->hasPtzPreset())
        ui_->ptzPresetLayout->hide();
    ui_->ptzReturnBtn->setHoverBgEnabled(false);
    setSliderStyle(ui_->ptzSpeedSlider, 4, 8, QStringLiteral("#545458"), QStringLiteral("#15B0BC"),
                   QStringLiteral("#838387"), QStringLiteral("#838387"));
    // valueChanged fires only on changes, so the starting speed is read directly.
    speed_ = ui_->ptzSpeedSlider->value();

    repeatTimer_ = new QTimer(this);
    repeatTimer_->setInterval(500);
    connect(repeatTimer_, &QTimer::timeout, this, &PtzWidget::repeatTurn);
}

PtzWidget::~PtzWidget() { delete ui_; }

void PtzWidget::onPtzReturnBtnClicked()
{
    hide();
    emit widgetHide();
}

void PtzWidget::onDirection(int value)
{
    // The pad repeats the same value on every repaint. Only changes get through, so the backend
    // sees one command per change.
    if (value == lastDirection_)
        return;
    lastDirection_ = value;
    qDebug() << "Ptz direction:" << value;
    if (value == 0) {
        repeatTimer_->stop();
        qDebug() << "Ptz turn stop";
        // turnWindow_ is a QPointer, so if that window was deleted the stop goes out with nullptr.
        backend_->ptzTurn(turnWindow_, kStopCommand, 0);
        turnWindow_ = nullptr;
        return;
    }
    // An unknown value still replaces lastDirection_ but sends nothing.
    if (value < 1 || value > 4)
        return;
    // A change of arrow without a stop in between still turns the same camera.
    if (!repeatTimer_->isActive())
        turnWindow_ = currentWindow_;
    turnCommand_ = turnCommandOf(value);
    backend_->ptzTurn(turnWindow_, turnCommand_, speed_);
    // The first command goes out now; the timer repeats it every 500 ms with the current speed_.
    if (!repeatTimer_->isActive())
        repeatTimer_->start();
}

void PtzWidget::repeatTurn()
{
    backend_->ptzTurn(turnWindow_, turnCommand_, speed_);
    qDebug() << "ptz turn:" << turnCommand_ << "speed:" << speed_;
}

void PtzWidget::stopTurning()
{
    // Nothing was turning: no stop is sent and lastDirection_ is left as it is.
    if (!repeatTimer_->isActive())
        return;
    repeatTimer_->stop();
    backend_->ptzTurn(turnWindow_, kStopCommand, 0);
    turnWindow_ = nullptr;
    // Reset so the pad's next direction after a window switch is not dropped as a duplicate.
    lastDirection_ = 0;
}

void PtzWidget::clearPresets()
{
    ui_->ptzPresetListWidget->clear();
    allPresets_.clear();
    namedPresets_.clear();
    selectedRow_ = -1;
}

void PtzWidget::onPtzFocusIncBtnClicked()
{
    backend_->ptzFocus(currentWindow_, true, speed_);
    delayStop(500);
}

void PtzWidget::onPtzFocusDecBtnClicked()
{
    backend_->ptzFocus(currentWindow_, false, speed_);
    delayStop(500);
}

void PtzWidget::onPtzZoomIncBtnClicked()
{
    backend_->ptzZoom(currentWindow_, true, speed_);
    delayStop(500);
}

void PtzWidget::onPtzZoomDecBtnClicked()
{
    backend_->ptzZoom(currentWindow_, false, speed_);
    delayStop(500);
}

void PtzWidget::delayStop(int ms)
{
    // The stop goes to the window the move started on, not to whichever is current when
    // the timer fires; the single shot frees itself.
    QPointer<QWidget> window(currentWindow_);
    // Tells a move started with no window (its stop is still sent with nullptr) apart from one
    // whose window has since been deleted.
    const bool hadWindow = currentWindow_ != nullptr;
    QTimer::singleShot(ms, this, [this, window, hadWindow] {
        if (hadWindow && !window)
            return;  // the window is gone, and its video with it
        backend_->ptzTurn(window, kStopCommand, 0);
    });
}

void PtzWidget::onPresetChanged(QWidget *wnd, QVector<PtzPreset> preset)
{
    // Replies for other windows are ignored, for example a late answer after switching windows.
    if (wnd != currentWindow_)
        return;
    clearPresets();
    for (const PtzPreset &p : preset) {
        // Unnamed slots stay only in allPresets_ as free places for adding. List rows match
        // namedPresets_ indices, which is what selectedRow_ indexes.
        if (!p.name.isEmpty()) {
            ui_->ptzPresetListWidget->addItem(p.name);
            namedPresets_.append(p);
        }
        allPresets_.append(p);
    }
}

void PtzWidget::onPtzAddPresetBtnClicked()
{
    // The dialog lives on the stack and the connection is direct, so onPresetNameAdd runs before
    // exec returns.
    PresetAddWnd dialog(this);
    connect(&dialog, &PresetAddWnd::presetNameAdd, this, &PtzWidget::onPresetNameAdd);
    dialog.exec();
}

void PtzWidget::onPresetNameAdd(QString name)
{
    if (name.isEmpty() || !currentWindow_)
        return;
    // The first unnamed slot's id becomes the new preset's index. With no free slot the name is
    // dropped silently.
    for (const PtzPreset &p : allPresets_) {
        if (p.name.isEmpty()) {
            // Kept so the add and the refresh go to the same window even if a backend call changes
            // currentWindow_.
            QWidget *window = currentWindow_;
            backend_->addPreset(window, p.id, name);
            clearPresets();
            backend_->getPreset(window);
            return;
        }
    }
}

void PtzWidget::onPtzDelPresetBtnClicked()
{
    // selectedRow_ can be stale after a list refresh, so it is checked against namedPresets_.
    if (namedPresets_.isEmpty() || selectedRow_ < 0 || selectedRow_ >= namedPresets_.size())
        return;
    const int id = namedPresets_[selectedRow_].id;
    backend_->delPreset(currentWindow_, id);
    clearPresets();
    backend_->getPreset(currentWindow_);
}

void PtzWidget::onPtzTurnPresetBtnClicked()
{
    if (namedPresets_.isEmpty() || selectedRow_ < 0 || selectedRow_ >= namedPresets_.size())
        return;
    backend_->toPreset(currentWindow_, namedPresets_[selectedRow_].id);
}

void PtzWidget::onPtzHighBtnClicked()
{
    const QString text = ui_->ptzHighEdit->text().trimmed();
    if (text.isEmpty())
        return;
    // Expected form "command:parameter[:text]". For example "15:3" gives command 15, parameter 3
    // and no text.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() < 2) {
        ui_->ptzHighEdit->setFocus();
        return;
    }
    bool ok = false;
    const int command = parts[0].toInt(&ok, 10);
    if (!ok) {
        ui_->ptzHighEdit->setFocus();
        return;
    }
    const int parameter = parts[1].toInt(&ok, 10);
    if (!ok) {
        ui_->ptzHighEdit->setFocus();
        return;
    }
    // Calling, storing and deleting presets need the preset right, as the preset row does.
    if ((command == kPresetCall || command == kPresetStore || command == kPresetDelete) &&
        !backend_->hasPtzPreset()) {
        ui_->ptzHighEdit->setFocus();
        return;
    }
    // Text is passed only with exactly three parts: "16:2:door" gives "door", while "16:2:a:b"
    // gives an empty text.
    const QString extra = parts.size() == 3 ? parts[2] : QString();
    backend_->setPtzHighParam(currentWindow_, command, parameter, extra);
    // The command may have changed the presets, so the list is rebuilt from a fresh request.
    clearPresets();
    backend_->getPreset(currentWindow_);
}

void PtzWidget::setCurrentWidget(QWidget *window)
{
    if (window == currentWindow_)
        return;
    // The held direction turned the old camera: stop it before steering the new one.
    stopTurning();
    // Switching also drops the old list and any selection before asking the new window for its
    // presets.
    currentWindow_ = window;
    clearPresets();
    // With no window the list stays empty and no request is sent.
    if (window)
        backend_->getPreset(window);
}
