#include "halvex/core/StyleManager.h"

#include "halvex/core/StyleSheet.h"

#include <spdlog/spdlog.h>

StyleManager &StyleManager::instance()
{
    static StyleManager manager;
    return manager;
}

void StyleManager::apply(int /*theme*/)
{
    const QString path = QString::fromLatin1(kStyleSheetPath);
    applyStyleSheet(path);
    imagePrefix_ = QString::fromLatin1(kImagePrefix);
    spdlog::info("Set style {}", path.toStdString());
}
