// The video wall's widget: sixteen tiles ("videoWindow1".."videoWindow16") laid out by a
// VideoBox in a square grid, the selected tile, one tile maximised on demand, the whole
// panel full screen, the statistics overlays on Ctrl+F11, and the tiles' bottom-bar
// buttons turned into tile operations. GUI thread only.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QGridLayout;
class VideoBox;

class VideoPanel : public QWidget
{
    Q_OBJECT

public:
    explicit VideoPanel(QWidget *parent = nullptr);

    void change1Layout();
    void change4Layout();
    void change9Layout();
    void change16Layout();
    void changeLayout(int n);
    void toggleMaximize(QWidget *tile);
    void fullScreen();
    QWidget *getCurrentWidget() const { return current; }
    void setCurrentWidget(QWidget *tile);
    // The tiles now in the grid, row by row, left to right.
    void getWidgets(QList<QWidget *> &list) const;
    const QList<QWidget *> &allWidgets() const { return windows; }
    bool isMaximised() const { return maximised; }
    bool isPanelFullScreen() const { return panelFullScreen; }
    QString getCurrentLayoutName() const { return currentLayoutName; }
    VideoBox *getBox() const { return box; }

    bool eventFilter(QObject *watched, QEvent *event) override;
    QSize sizeHint() const override { return QSize(800, 600); }
    QSize minimumSizeHint() const override { return QSize(400, 400); }

signals:
    void currentWidget(QWidget *tile);
    void layoutChanged(QList<QWidget *> widgets, QWidget *current, int maximised);
    void authWidget(QWidget *tile);

public slots:
    void onVideoWindowBottomFlowClicked(QString objectName);
    void onLayoutChanged(int count, QString name, int maximised);

protected:
    void mousePressEvent(QMouseEvent *) override {}
    void mouseReleaseEvent(QMouseEvent *) override {}
    void keyPressEvent(QKeyEvent *event) override;

private:
    void changeGridLayout(const QString &name);
    void refreshSelection();

    QGridLayout *grid = nullptr;
    QList<QWidget *> windows;
    VideoBox *box = nullptr;
    QWidget *current = nullptr;
    bool maximised = false;
    int windowCount = 16;
    QString layoutName = QStringLiteral("1_4");
    QString currentLayoutName;
    bool panelFullScreen = false;
};
