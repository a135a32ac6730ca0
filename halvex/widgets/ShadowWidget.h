// The base of the login window: a frameless, translucent widget that can put a soft drop
// shadow around one content widget. GUI thread only.
#pragma once

#include <QWidget>

class ShadowWidget : public QWidget {
    Q_OBJECT
public:
    explicit ShadowWidget(QWidget *parent = nullptr);

    // Gives `content` a grey (68, 68, 68) shadow of blur 21 without offset; the effect
    // belongs to `content` from then on. The shadow widget keeps 1 px margins around it.
    void setShadow(QWidget *content);
};
