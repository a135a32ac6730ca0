/*
 * Implements the window helpers on top of Qt's screen list. pickGeometry chooses one of four
 * screen rectangles. logicalScreenRects keeps them in logical coordinates for hit-testing and
 * centring, while screenRects multiplies their sizes by each screen's pixel ratio for reporting.
 * screenRect and moveToScreenCenter use the index from screenIndexAtCursor. browseDir checks that
 * the folder exists before handing its URL to the opener or QDesktopServices.
 */
#include "halvex/core/WindowHelpers.h"

#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QVariant>
#include <QWidget>
#include <QtDebug>

#include <spdlog/spdlog.h>

namespace {

// The virtual switch is tested first, then available selects between the reduced and the whole
// rectangle.
QRect pickGeometry(const QScreen *screen, bool available, bool virtualGeometry)
{
    if (virtualGeometry)
        return available ? screen->availableVirtualGeometry() : screen->virtualGeometry();
    return available ? screen->availableGeometry() : screen->geometry();
}

// The screens' geometry in logical coordinates: the space of QCursor::pos and of
// QWidget::move, so hit-testing and centring stay right at any scale factor.
QList<QRect> logicalScreenRects(bool available, bool virtualGeometry)
{
    QList<QRect> rects;
    const auto screens = QGuiApplication::screens();
    for (const QScreen *screen : screens)
        rects.append(pickGeometry(screen, available, virtualGeometry));
    return rects;
}

} // namespace

void setFramelessWindow(QWidget *widget, bool tool, bool stayOnTop, bool minMaxButtons)
{
    // setWindowFlags replaces the whole flag set, so any flag the widget had before this call is
    // lost.
    widget->setProperty("canMove", true);
    Qt::WindowFlags flags = Qt::FramelessWindowHint;
    if (tool)
        flags |= Qt::Tool;
    if (stayOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    if (minMaxButtons)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
    widget->setWindowFlags(flags);
}

QRect scaleScreenSize(const QRect &geometry, qreal ratio)
{
    // Example: 1366 x 768 at ratio 1.25 gives 1707.5 x 960, truncated to 1707 x 960; the top-left
    // corner is unchanged.
    return QRect(geometry.topLeft(),
                 QSize(static_cast<int>(geometry.width() * ratio), static_cast<int>(geometry.height() * ratio)));
}

QList<QRect> screenRects(bool available, bool virtualGeometry)
{
    QList<QRect> rects;
    const auto screens = QGuiApplication::screens();
    for (const QScreen *screen : screens)
        rects.append(scaleScreenSize(pickGeometry(screen, available, virtualGeometry), screen->devicePixelRatio()));
    return rects;
}

int rectIndexAt(const QList<QRect> &rects, const QPoint &point)
{
    for (int i = 0; i < rects.size(); ++i) {
        if (rects.at(i).contains(point))
            return i;
    }
    // An empty list also yields 0, so the caller must check the list's size before indexing with
    // the result.
    return 0;
}

int screenIndexAtCursor()
{
    return rectIndexAt(logicalScreenRects(false, false), QCursor::pos());
}

QRect screenRect(bool available, bool virtualGeometry)
{
    const QList<QRect> rects = logicalScreenRects(available, virtualGeometry);
    if (rects.isEmpty()) {
        qWarning() << "No screens available, returning default rect";
        return QRect(0, 0, 1024, 768);
    }
    // The index is hit-tested against the whole, non-virtual rectangles whatever the two switches
    // say, and against a list built separately; the range check below keeps it inside this list.
    int index = screenIndexAtCursor();
    if (index < 0 || index >= rects.size()) {
        qWarning() << "Invalid screen index:" << index << ", using 0";
        index = 0;
    }
    return rects.at(index);
}

QPoint centeredPosition(const QRect &area, const QSize &size)
{
    // Example: area 0, 0, 1920 x 1080 and size 800 x 600 give 960 - 400 = 560 and 540 - 300 = 240.
    // A window larger than the area gets a negative offset from the area's corner.
    return QPoint(area.x() + area.width() / 2 - size.width() / 2, area.y() + area.height() / 2 - size.height() / 2);
}

void moveToScreenCenter(QWidget *widget)
{
    widget->move(centeredPosition(screenRect(true, false), widget->size()));
}

QString selectDirectory(QWidget *parent, const QString &caption, const QString &startFolder)
{
    return QFileDialog::getExistingDirectory(parent, caption, startFolder, QFileDialog::ShowDirsOnly);
}

void browseDir(const QString &path, const FolderOpener &opener)
{
    spdlog::info("browseDir called with path: {}", path.toStdString());
    // The directory check and the URL both use the native-separator form of the path.
    const QString nativePath = QDir::toNativeSeparators(path);
    if (!QFileInfo(nativePath).isDir()) {
        spdlog::warn("Error: Path does not exist - original: {}, normalized: {}", path.toStdString(),
                     nativePath.toStdString());
        return;
    }
    spdlog::info("Opening path with QDesktopServices: {}", nativePath.toStdString());
    const QUrl url = QUrl::fromLocalFile(nativePath);
    // The result of the opener and of openUrl is discarded, so a failed launch is not logged.
    if (opener)
        opener(url);
    else
        QDesktopServices::openUrl(url);
}
