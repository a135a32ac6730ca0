/*
 * Applies the one dark theme. The style sheet goes in first, which also resets the application
 * palette from the sheet's first colour; only then is the placeholder colour laid over that
 * palette. A PlaceholderPalette filter on the application is created only on the first call.
 */
#include "halvex/core/StyleManager.h"

#include "halvex/core/PlaceholderPalette.h"
#include "halvex/core/StyleSheet.h"

#include <QApplication>
#include <QPalette>

#include <spdlog/spdlog.h>

StyleManager &StyleManager::instance()
{
    static StyleManager manager;
    return manager;
}

void StyleManager::apply(int /*theme*/)
{
    const QString path = QString::fromLatin1(kStyleSheetPath);
    applyStyleSheet(path);
    imagePrefix_ = QString::fromLatin1(kImagePrefix);

    const QColor placeholder(QString::fromLatin1(kPlaceholderColor));
    // Read after applyStyleSheet, so this palette already carries the colours derived from the
    // sheet.
    QPalette palette = QApplication::palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::PlaceholderText, placeholder);
    QApplication::setPalette(palette);
    // The QPointer turns null if the filter object is deleted, so the next apply creates and
    // installs a fresh one.
    if (!placeholderPalette_) {
        placeholderPalette_ = new PlaceholderPalette(placeholder, qApp);
        qApp->installEventFilter(placeholderPalette_);
    }
    spdlog::info("Set style {}", path.toStdString());
}
