// Small helpers shared by the program's top-level windows: frameless set-up, screens,
// centring, and folders. GUI thread only.
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>

class QUrl;
class QWidget;

// Makes `widget` a frameless window that the application's drag filter moves (it sets
// the dynamic property "canMove"), optionally a tool window, kept on top, or with the
// system menu and the minimise and maximise hints.
void setFramelessWindow(QWidget *widget, bool tool, bool stayOnTop, bool minMaxButtons);

// One rectangle per screen, in QGuiApplication::screens() order: the whole or available
// (`available`), plain or virtual (`virtualGeometry`) geometry with its width and height
// in device pixels (multiplied by the screen's device pixel ratio, truncated); the
// position stays in logical coordinates. For reporting physical sizes only: the sizes
// do not match the logical positions when the ratio is not 1.
QList<QRect> screenRects(bool available, bool virtualGeometry);

// `geometry` with width and height multiplied by `ratio` and truncated, position kept.
QRect scaleScreenSize(const QRect &geometry, qreal ratio);

// The index of the screen under the mouse, hit-tested in logical coordinates (the ones
// QCursor::pos uses); 0 when no screen contains it.
int screenIndexAtCursor();

// The first of `rects` that contains `point`; 0 when none does.
int rectIndexAt(const QList<QRect> &rects, const QPoint &point);

// The logical geometry (see screenRects for the two switches) of the screen under the
// mouse. With no screen at all: 0, 0, 1024 x 768.
QRect screenRect(bool available, bool virtualGeometry);

// The top-left position that centres a `size` window in `area` (integer halves).
QPoint centeredPosition(const QRect &area, const QSize &size);

// Moves `widget` to the centre of the available area of the screen under the mouse.
void moveToScreenCenter(QWidget *widget);

// Qt's folder picker (folders only). Empty when cancelled.
QString selectDirectory(QWidget *parent, const QString &caption, const QString &startFolder);

// Opens a local-folder URL in the desktop's file manager; returns whether it started.
using FolderOpener = std::function<bool(const QUrl &)>;

// Opens the folder `path` in the desktop's file manager (QDesktopServices unless
// `opener` is given). A folder that does not exist is only logged.
void browseDir(const QString &path, const FolderOpener &opener = FolderOpener());
