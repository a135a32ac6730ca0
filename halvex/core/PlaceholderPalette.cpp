#include "halvex/core/PlaceholderPalette.h"

#include <QEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextEdit>

PlaceholderPalette::PlaceholderPalette(const QColor &color, QObject *parent) : QObject(parent), color_(color) {}

bool PlaceholderPalette::eventFilter(QObject *watched, QEvent *event)
{
    // The field first: every event of the program passes here, also those other threads
    // posted to windows, and only the fields' own events are read.
    if (!watched->isWidgetType())
        return false;
    if (!qobject_cast<QLineEdit *>(watched) && !qobject_cast<QTextEdit *>(watched) &&
        !qobject_cast<QPlainTextEdit *>(watched))
        return false;
    const QEvent::Type type = event->type();
    if (type != QEvent::PaletteChange && type != QEvent::Polish)
        return false;
    auto *field = static_cast<QWidget *>(watched);
    QPalette palette = field->palette();
    bool changed = false;
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        if (palette.color(group, QPalette::PlaceholderText) != color_) {
            palette.setColor(group, QPalette::PlaceholderText, color_);
            changed = true;
        }
    }
    // The palette change this causes comes back here and finds the colour in place.
    if (changed)
        field->setPalette(palette);
    return false;
}
