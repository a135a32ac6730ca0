/*
 * Runs the login-expired prompt's countdown. The timer starts in the constructor, not at exec(),
 * and ticks once a second into onTimeout. It stops at whichever comes first: the count reaching
 * zero, which accepts, or the dialog finishing in any other way.
 */
#include "halvex/windows/KickoutPromptWnd.h"

#include "ui_KickoutPromptWnd.h"

#include <QPushButton>
#include <QTimer>

KickoutPromptWnd::KickoutPromptWnd(QWidget *parent)
    : QDialog(parent), ui_(new Ui::KickoutPromptWnd), timer_(new QTimer(this))
{
    ui_->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    connect(ui_->kickoutPromptSureBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(timer_, &QTimer::timeout, this, &KickoutPromptWnd::onTimeout);
    // However the box ends, the countdown ends with it: a hidden box must not accept
    // again later.
    connect(this, &QDialog::finished, timer_, &QTimer::stop);
    timer_->start(kTickMs);
}

KickoutPromptWnd::~KickoutPromptWnd()
{
    timer_->stop();
    delete timer_;
    delete ui_;
}

void KickoutPromptWnd::onTimeout()
{
    --secondsLeft_;
    if (secondsLeft_ <= 0) {
        timer_->stop();
        accept();
        return;
    }
    ui_->kickoutPromptLbl->setText(QStringLiteral("%1秒 后将自动跳转到登录页面").arg(secondsLeft_));
}
