// Shared by the gallery programs of this folder: the start of a gallery run and the
// writing of one PNG.
#pragma once

#include "halvex/core/AppPaths.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/Setting.h"
#include "halvex/core/StyleManager.h"

#include <QDir>
#include <QString>
#include <QWidget>

#include <cstdio>

// Reads OUT_DIR from the command line and makes it, then sets the font, the dark sheet
// and the settings. False (usage printed) without OUT_DIR. Call after QApplication.
inline bool startGallery(int argc, char **argv, QString &out)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return false;
    }
    out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    setApplicationFont(14);
    StyleManager::instance().apply(0);
    Setting::instance().load(appDataPath());
    return true;
}

// Grabs the shown widget to DIR/NAME.png and prints the path and size.
inline bool saveShot(QWidget &widget, const QString &dir, const char *name)
{
    const QString path = dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    const bool ok = widget.grab().save(path);
    std::printf("%s %dx%d %s\n", qPrintable(path), widget.width(), widget.height(), ok ? "" : "(not written)");
    return ok;
}
