/*
 * Runs the download-span dialog: both time edits share one allowed range, from midnight to the
 * current whole second, and start as the hour ending now. "下载" checks three things in order: the
 * order of the two times, the 60-minute cap and the 1-minute floor. Only a span that passes all
 * three is emitted, once, before the dialog is accepted.
 */
#include "halvex/windows/DownloadTimeWnd.h"

#include "halvex/windows/SimpleMessageBox.h"

#include "ui_DownloadTimeWnd.h"

#include <QPushButton>

namespace {

// Shows `text` over `parent` and waits until it is closed.
void showMessage(QWidget *parent, const QString &text)
{
    SimpleMessageBox box(parent, text);
    box.exec();
}

} // namespace

DownloadTimeWnd::DownloadTimeWnd(QWidget *parent) : DialogBase(parent), ui_(new Ui::DownloadTimeWnd)
{
    ui_->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);

    // Whole seconds: the edits show no milliseconds, so none are carried.
    const QTime exact = QTime::currentTime();
    const QTime now(exact.hour(), exact.minute(), exact.second());
    // Before 01:00 the hour back wraps to the previous evening (00:20 gives 23:20). The maximum
    // set below then pulls it down to now, so the span starts at zero.
    ui_->downloadStartTimeEdt->setTime(now.addSecs(-kMaxSpanSec));
    ui_->downloadEndTimeEdt->setTime(now);
    setMinimumTime(QTime(0, 0, 0));
    setMaximumTime(now);

    connect(ui_->downloadTimeSureBtn, &QPushButton::clicked, this, &DownloadTimeWnd::onSureBtnClicked);
    connect(ui_->downloadTimeCancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui_->downloadTimeCloseBtn, &QPushButton::clicked, this, &QDialog::reject);
}

DownloadTimeWnd::~DownloadTimeWnd()
{
    delete ui_;
}

void DownloadTimeWnd::setMinimumTime(const QTime &time)
{
    ui_->downloadStartTimeEdt->setMinimumTime(time);
    ui_->downloadEndTimeEdt->setMinimumTime(time);
}

void DownloadTimeWnd::setMaximumTime(const QTime &time)
{
    ui_->downloadStartTimeEdt->setMaximumTime(time);
    ui_->downloadEndTimeEdt->setMaximumTime(time);
}

void DownloadTimeWnd::setTime(const QTime &time)
{
    ui_->downloadStartTimeEdt->setTime(time);
    ui_->downloadEndTimeEdt->setTime(time.addSecs(kMaxSpanSec));
}

void DownloadTimeWnd::onSureBtnClicked()
{
    const QTime start = ui_->downloadStartTimeEdt->time();
    const QTime end = ui_->downloadEndTimeEdt->time();
    // Checked first, so the span below is never negative: secsTo counts within one day.
    if (end < start) {
        showMessage(this, tr("开始时间不能晚于结束时间"));
        ui_->downloadStartTimeEdt->setFocus(Qt::OtherFocusReason);
        return;
    }
    // For 10:00 to 11:00 the span is 3600 and passes. 10:00 to 11:00:01 gives 3601 and is refused.
    // 10:00 to 10:00:59 gives 59, which is under kMinSpanSec.
    const int span = start.secsTo(end);
    if (span > kMaxSpanSec) {
        // %1 becomes 60 here and 1 in the message below.
        showMessage(this, tr("下载时间范围不能超过%1分钟").arg(kMaxSpanSec / 60));
        ui_->downloadEndTimeEdt->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (span < kMinSpanSec) {
        showMessage(this, tr("下载时间范围不能小于%1分钟").arg(kMinSpanSec / 60));
        ui_->downloadStartTimeEdt->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (emitted_)
        return;  // a second click that reached the button before the dialog closed
    // Set before the signal, so a click handled while a connected slot runs already finds it set.
    emitted_ = true;
    emit downloadTime(start, end);
    accept();
}
