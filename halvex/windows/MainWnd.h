// The client's working window: title bar, store tree with its search and the PTZ panel on
// the left, the video wall and its control area on the right. Opened by the login window
// after a successful login, destroyed by the ordered shutdown.
#pragma once

#include "halvex/widgets/FramelessWidget.h"

class MainWnd : public FramelessWidget
{
    Q_OBJECT
public:
    explicit MainWnd(QWidget *parent = nullptr);
    ~MainWnd() override;

    // The process-wide main window: set by the login window once shown, deleted by the
    // ordered shutdown. destroyInstance does nothing when none is set.
    static void setInstance(MainWnd *wnd);
    static MainWnd *getInstance();
    static void destroyInstance();
};
