/*
 * Keeps the loop-play bar's buttons in step with LoopVideoManager: clicks on play, pause and the
 * config button call into the manager, and the manager's loopStart, loopStop and loopConfig
 * signals move the bar between its states. The config button opens a popup menu whose one-click
 * start is offered only while VideoList has more than one page, and that start puts the bar
 * straight into the running state. The button texts are the state, so every handler reads them
 * before acting.
 */
#include "halvex/windows/LoopVideoWidget.h"

#include "halvex/video/LoopVideoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/windows/LoopVideoMenuWidget.h"
#include "ui_LoopVideoWidget.h"

namespace {
// The button texts double as state: these strings are both shown and compared in the click
// handlers.
const QString kStart = QStringLiteral("开始轮播");
const QString kStop = QStringLiteral("停止轮播");
const QString kPause = QStringLiteral("暂停轮播");
const QString kResume = QStringLiteral("继续轮播");
} // namespace

LoopVideoWidget::LoopVideoWidget(QWidget *parent) : QWidget(parent), form(new Ui::LoopVideoWidget)
{
    form->setupUi(this);
    // The bar starts unconfigured: pause hidden, play disabled until configuration enables it.
    form->loopVideoPauseBtn->hide();
    form->loopVideoPlayBtn->setEnabled(false);
    menu_ = new LoopVideoMenuWidget(this);
    menu_->hide();
    // As a Qt popup, the menu closes by itself on a click outside it.
    menu_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);

    connect(menu_, &LoopVideoMenuWidget::fastPlayStart, this, &LoopVideoWidget::onFastPlayStart);
    connect(form->loopVideoPlayBtn, &QPushButton::clicked, this, &LoopVideoWidget::onPlayBtnClicked);
    connect(form->loopVideoPauseBtn, &QPushButton::clicked, this, &LoopVideoWidget::onPauseBtnClicked);
    connect(form->loopVideoConfigBtn, &QToolButton::clicked, this, &LoopVideoWidget::onConfigBtnClicked);
    connect(VideoList::instance(), &VideoList::pageNumberChanged, this, &LoopVideoWidget::onPageNumberChanged);
    LoopVideoManager *loop = LoopVideoManager::instance();
    connect(loop, &LoopVideoManager::loopStart, this, &LoopVideoWidget::onLoopVideoStart);
    connect(loop, &LoopVideoManager::loopStop, this, &LoopVideoWidget::onLoopVideoStop);
    connect(loop, &LoopVideoManager::loopConfig, this, &LoopVideoWidget::onLoopVideoConfig);
}

LoopVideoWidget::~LoopVideoWidget()
{
    delete form;
}

void LoopVideoWidget::setPlayEnabled(bool enabled)
{
    form->loopVideoPlayBtn->setEnabled(enabled);
}

void LoopVideoWidget::onPlayBtnClicked()
{
    LoopVideoManager *loop = LoopVideoManager::instance();
    // The play button's text tells the two actions apart: kStop means a loop is shown as running.
    if (form->loopVideoPlayBtn->text() == kStop) {
        // The bar may show "running" while the engine runs nothing (a one-click start
        // whose list came out empty sends no signal): put the bar back at once.
        if (!loop->isRunning()) {
            onLoopVideoStop();
            return;
        }
        loop->stopLoop();
    } else {
        loop->startLoop();
    }
}

void LoopVideoWidget::onPauseBtnClicked()
{
    // kPause on the button means the loop runs, so a click pauses it and offers kResume.
    if (form->loopVideoPauseBtn->text() == kPause) {
        LoopVideoManager::instance()->pauseLoop();
        form->loopVideoPauseBtn->setText(kResume);
    } else {
        LoopVideoManager::instance()->resumeLoop();
        form->loopVideoPauseBtn->setText(kPause);
    }
}

void LoopVideoWidget::onConfigBtnClicked()
{
    // Ignored while a loop runs or the menu is already open.
    if (LoopVideoManager::instance()->isRunning() || menu_->isVisible())
        return;
    menu_->setOneClickEnabled(VideoList::instance()->pageCount() > 1);
    const QPoint origin = form->loopVideoPlayBtn->mapToGlobal(QPoint(0, 0));
    // The menu sits 40 px right of the play button's left edge, its bottom 10 px above the
    // button's top: with the button at global (100, 700) and a 200 px menu, it moves to (140,
    // 490).
    menu_->move(origin.x() + 40, origin.y() - menu_->height() - 10);
    menu_->show();
}

void LoopVideoWidget::onFastPlayStart()
{
    // The bar is set to running before the manager is asked, so a start that sends no loopStart
    // leaves it there until the play button's isRunning check resets it.
    form->loopVideoPauseBtn->setText(kPause);
    form->loopVideoPauseBtn->show();
    form->loopVideoPlayBtn->setEnabled(true);
    form->loopVideoPlayBtn->setText(kStop);
    LoopVideoManager::instance()->fastPlayStart();
}

void LoopVideoWidget::onPageNumberChanged(int page_id, int page_total)
{
    Q_UNUSED(page_id);
    menu_->setOneClickEnabled(page_total > 1);
}

void LoopVideoWidget::onLoopVideoStart()
{
    form->loopVideoPlayBtn->setText(kStop);
    form->loopVideoPauseBtn->show();
}

void LoopVideoWidget::onLoopVideoStop()
{
    // After a stop the bar goes back to ready or unconfigured, depending on whether the saved
    // configuration still checks out.
    form->loopVideoPlayBtn->setEnabled(LoopVideoManager::instance()->checkConfig());
    form->loopVideoPlayBtn->setText(kStart);
    // Reset so the next run's pause button starts at kPause rather than kResume.
    form->loopVideoPauseBtn->setText(kPause);
    form->loopVideoPauseBtn->hide();
}

void LoopVideoWidget::onLoopVideoConfig()
{
    // Any configuration signal enables play, without checkConfig.
    form->loopVideoPlayBtn->setEnabled(true);
}
