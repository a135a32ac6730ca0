// Small helpers shared by the program's top-level windows.
#pragma once

class QWidget;

// Makes `widget` a frameless window that the application's drag filter moves (it sets
// the dynamic property "canMove"), optionally a tool window, kept on top, or with the
// system menu and the minimise and maximise hints.
void setFramelessWindow(QWidget *widget, bool tool, bool stayOnTop, bool minMaxButtons);
