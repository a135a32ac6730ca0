// The process-wide application object: starts the services in a fixed order, stops them
// in a fixed order after the event loop has ended, restarts the program when a logout
// asked for it, and lets the user drag frameless windows.
#pragma once

#include <QObject>
#include <QPoint>
#include <QString>

class App : public QObject {
    Q_OBJECT
public:
    static App *instance();

    // Before the QApplication exists: version, then the Qt environment.
    void preInit(bool desktopSettingsAware, bool qtWarnings);
    void initVersion();
    // Starts the services; a step's failure is reported by that step and does not stop
    // the start. Always true.
    bool init();
    // Stops the services after the event loop has returned, then emits appQuit.
    void cleanup();

    QString version() const { return version_; }

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void appQuit();

private:
    App() = default;
    void onAppQuit();

    QString version_;

    // Drag state of frameless windows; GUI thread only.
    bool pressed_ = false;
    QPoint pressOffset_;
};
