/*
 * Sets the inherited spinner's image from the style manager's image prefix.
 */
#include "halvex/widgets/VideoLoading.h"

#include "halvex/core/StyleManager.h"

VideoLoading::VideoLoading(QWidget *parent) : Loading(parent)
{
    setImage(StyleManager::instance().imagePrefix() + QStringLiteral("video_loading.png"));
}
