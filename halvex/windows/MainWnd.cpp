#include "halvex/windows/MainWnd.h"

#include <spdlog/spdlog.h>

namespace {
MainWnd *g_instance = nullptr;
}

MainWnd::MainWnd(QWidget *parent) : FramelessWidget(parent)
{
    setObjectName(QStringLiteral("MainWnd"));
    setWindowTitle(QStringLiteral("Halvex"));
}

MainWnd::~MainWnd()
{
    spdlog::info("Main window destroyed");
}

void MainWnd::setInstance(MainWnd *wnd)
{
    g_instance = wnd;
}

MainWnd *MainWnd::getInstance()
{
    return g_instance;
}

void MainWnd::destroyInstance()
{
    if (!g_instance)
        return;
    MainWnd *wnd = g_instance;
    g_instance = nullptr;
    delete wnd;
}
