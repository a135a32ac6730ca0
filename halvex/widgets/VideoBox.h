// The video wall's layout engine: knows the five layout names ("S_N": first tile S,
// N cells) and places the tiles into the panel's grid. GUI thread only.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class QGridLayout;
class QWidget;

class VideoBox : public QObject
{
    Q_OBJECT

public:
    explicit VideoBox(QObject *parent = nullptr);

    // Applies `name` when it differs from the current name or `force` is set.
    void setLayout(const QString &name, bool force);
    // Lays out the current name; an unknown or malformed name changes nothing.
    void applyLayout();
    // Takes the managed widgets out of the grid and hides them.
    void detachAll();
    void setGridLayout(QGridLayout *layout) { grid = layout; }
    void setWidgets(const QList<QWidget *> &list);
    void setName(const QString &value) { name = value; }
    QString getName() const { return name; }

signals:
    void layoutChanged(int count, QString name, int maximised);

private:
    void arrange(int cells, int start);
    void place(int start, int rows, int columns);

    int count = 64;
    QString name = QStringLiteral("1_4");
    QGridLayout *grid = nullptr;
    QList<QWidget *> widgets;
    QMap<QString, QStringList> layouts;
};
