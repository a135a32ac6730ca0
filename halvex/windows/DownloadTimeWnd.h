// "录像时段": picks the span of a recording to download, a start and an end time of one
// day, at least 1 and at most 60 minutes apart. The caller sets the limits and the first
// times, connects downloadTime and runs exec(); the dialog deletes itself when it closes
// (Qt::WA_DeleteOnClose), so it is made with new. A span that fails a check shows a
// message, puts the focus on the time to correct and keeps the dialog open. GUI thread
// only.
#pragma once

#include "halvex/widgets/DialogBase.h"

#include <QTime>

namespace Ui {
class DownloadTimeWnd;
}

class DownloadTimeWnd : public DialogBase {
    Q_OBJECT
public:
    static constexpr int kMaxSpanSec = 3600;
    static constexpr int kMinSpanSec = 60;

    // Starts with the hour before now (whole seconds), now being the latest time allowed.
    explicit DownloadTimeWnd(QWidget *parent = nullptr);
    ~DownloadTimeWnd() override;

    // Limits of both edits; a time outside them shows as the nearest limit.
    void setMinimumTime(const QTime &time);
    void setMaximumTime(const QTime &time);
    // Start at `time`, end an hour later on the clock (23:30 gives 00:30, which then
    // fails the ordering check until a time is changed).
    void setTime(const QTime &time);

signals:
    // Once, when "下载" finds a valid span; the dialog is accepted right after.
    void downloadTime(QTime start, QTime end);

private slots:
    void onSureBtnClicked();

private:
    Ui::DownloadTimeWnd *ui_;
    bool emitted_ = false;
};
