// Writes PNGs of the download list window (empty; rows of every status with a selection
// and a hovered row button) and of the download time dialog under the dark sheet:
//   xvfb-run -a build/release/bin/download_windows_gallery OUT_DIR
#include "halvex/core/Setting.h"
#include "halvex/download/DownloadListItemDelegate.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/windows/DownloadListWnd.h"
#include "halvex/windows/DownloadTimeWnd.h"
#include "tests/windows/GallerySupport.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

namespace {

bool shoot(QWidget &widget, const QString &dir, const char *name)
{
    widget.show();
    QTest::qWait(50);
    return saveShot(widget, dir, name);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    QString out;
    if (!startGallery(argc, argv, out))
        return 2;

    // No queues are started: the manager's own answer to getAllTask is dropped and the
    // lists below stand in for it.
    DownloadManager manager;
    bool ok = true;
    {
        DownloadListWnd empty(nullptr, &manager);
        emit manager.taskAll({});
        ok &= shoot(empty, out, "download_list_empty");
    }
    DownloadListWnd list(nullptr, &manager);
    QVector<DownloadInfo> rows;
    const int statuses[] = {2, 0, 4, 3, 1, 2};
    const int progress[] = {37, 0, 62, 40, 100, 88};
    for (int i = 0; i < 6; ++i) {
        const QString name = QStringLiteral("%1_20261213_%2_%3.mp4")
                                 .arg(i + 1, 2, 10, QLatin1Char('0'))
                                 .arg(100000 + i * 10000)
                                 .arg(101500 + i * 10000);
        rows.push_back({QStringLiteral("t%1").arg(i), name,
                        Setting::instance().localVideo() + QStringLiteral("2026-12-13/店铺_门口/"), progress[i],
                        statuses[i]});
    }
    emit manager.taskAll(rows);
    list.show();
    QTest::qWait(50);
    auto *view = list.findChild<QTableView *>(QStringLiteral("downloadListView"));
    view->selectRow(2);
    // Hover over row 0's "删除".
    const QRect cell = view->visualRect(view->model()->index(0, 4));
    const QPoint pos = DownloadListItemDelegate::buttonRect(cell, DownloadListItemDelegate::HitDelete).center();
    QMouseEvent move(QEvent::MouseMove, pos, view->viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &move);
    ok &= shoot(list, out, "download_list_rows");

    auto *time = new DownloadTimeWnd;
    time->setMaximumTime(QTime(23, 59, 59));
    time->setTime(QTime(10, 0, 0));
    ok &= shoot(*time, out, "download_time");
    time->close();
    return ok ? 0 : 1;
}
