// Keeps the theme's placeholder colour in the palette of every text field. Qt 5.15's style
// sheets have no property for it, and a sheet rule with a "color" paints the placeholder
// in that text colour, as bright as typed text. Installed on the application as an event
// filter: whenever a field is polished or its palette changes (the sheet sets it on every
// polish), the placeholder role is put back. GUI thread only.
#pragma once

#include <QColor>
#include <QObject>

class PlaceholderPalette : public QObject
{
    Q_OBJECT
public:
    explicit PlaceholderPalette(const QColor &color, QObject *parent = nullptr);

    QColor color() const { return color_; }

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QColor color_; // immutable after construction
};
