// Qt set-up that must happen before the QApplication exists, and the application font.
#pragma once

#include <QFont>
#include <QLocale>
#include <QString>

// Environment, high-DPI and OpenGL attributes, and programLocale() as Qt's default
// locale; with `qtWarnings` false Qt's own warning and critical messages are silenced.
// Call before the QApplication is created.
void initQtEnvironment(bool desktopSettingsAware, bool qtWarnings);

// The program's language, Simplified Chinese (China), whatever the system locale: the
// windows are in Chinese, so their dates, month names and numbers are too. Widgets that
// show dates use it explicitly; QDate::toString with a format would follow the system
// locale instead. Any thread.
QLocale programLocale();

// QFont(family) when `family` is installed; otherwise registers the font file at
// `resourcePath` (a ":/" resource or a file) and returns its first family. A default
// QFont when the file cannot be registered or holds no family. Needs a QGuiApplication.
QFont loadFont(const QString &resourcePath, const QString &family);

// The embedded "WenQuanYi Micro Hei" at `pixelSize` pixels, antialiased, as the
// application font. GUI thread, after the QApplication exists.
void setApplicationFont(int pixelSize);

// Starts Qt's accessibility bridge now, right after the QApplication exists, instead of
// inside whichever widget first changes its text. On X11 the bridge opens the AT-SPI
// connection and with it Qt's D-Bus thread, which runs only Qt's code; started here, that
// thread has one known origin, which the ThreadSanitizer suppressions
// (tests/sanitizers/tsan.supp) name to tell Qt's hand-offs to it from our own races.
// GUI thread; does nothing on platforms without the bridge (offscreen).
void startAccessibilityBridge();
