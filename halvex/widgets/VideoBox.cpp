/*
 * Turns a layout name such as "1_9" into a square grid and fills it with the managed widgets.
 * applyLayout finds the cell count whose list holds the name, and arrange picks the side length.
 * place then detaches every widget and adds the ones that fit, row by row. Each known cell count
 * ends by emitting layoutChanged with flag 0.
 */
#include "halvex/widgets/VideoBox.h"

#include <QGridLayout>
#include <QWidget>

VideoBox::VideoBox(QObject *parent) : QObject(parent)
{
    layouts.insert(QStringLiteral("1"), {QStringLiteral("1_1")});
    layouts.insert(QStringLiteral("4"), {QStringLiteral("1_4")});
    layouts.insert(QStringLiteral("9"), {QStringLiteral("1_9")});
    layouts.insert(QStringLiteral("16"), {QStringLiteral("1_16")});
    layouts.insert(QStringLiteral("25"), {QStringLiteral("1_25")});
}

void VideoBox::setWidgets(const QList<QWidget *> &list)
{
    widgets = list;
    count = list.size();
}

void VideoBox::setLayout(const QString &value, bool force)
{
    if (value == name && !force)
        return;
    name = value;
    applyLayout();
}

void VideoBox::applyLayout()
{
    if (name.isEmpty())
        name = QStringLiteral("1_4");
    // For "1_9", first is 1 and the name is found under "9", so arrange(9, 0) fills a 3x3 grid
    // starting at widget 0.
    const int first = name.section(QLatin1Char('_'), 0, 0).toInt();
    for (auto it = layouts.cbegin(); it != layouts.cend(); ++it) {
        if (it.value().contains(name)) {
            arrange(it.key().toInt(), first - 1);
            return;
        }
    }
}

void VideoBox::arrange(int cells, int start)
{
    switch (cells) {
    case 1: place(start, 1, 1); break;
    case 4: place(start, 2, 2); break;
    case 9: place(start, 3, 3); break;
    case 16: place(start, 4, 4); break;
    case 25: place(start, 5, 5); break;
    default: return;
    }
    emit layoutChanged(cells, name, 0);
}

void VideoBox::detachAll()
{
    if (!grid)
        return;
    for (int i = 0; i < count && i < widgets.size(); ++i) {
        grid->removeWidget(widgets[i]);
        widgets[i]->hide();
    }
}

void VideoBox::place(int start, int rows, int columns)
{
    if (!grid)
        return;
    detachAll();
    int placed = 0;
    int row = 0;
    int column = 0;
    // Widgets before start are skipped. With start 0 and a 2x2 grid, widgets 0..3 land at (0,0),
    // (0,1), (1,0) and (1,1).
    for (int i = 0; i < count && i < widgets.size() && placed < rows * columns; ++i) {
        if (i < start)
            continue;
        grid->addWidget(widgets[i], row, column);
        widgets[i]->show();
        ++placed;
        if (++column == columns) {
            column = 0;
            ++row;
        }
    }
}
