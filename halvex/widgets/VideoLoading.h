// The video tile's spinner: a Loading that turns the theme's "video_loading.png".
#pragma once

#include "halvex/widgets/Loading.h"

class VideoLoading : public Loading
{
    Q_OBJECT

public:
    explicit VideoLoading(QWidget *parent = nullptr);
};
