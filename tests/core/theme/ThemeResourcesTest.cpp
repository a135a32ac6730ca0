// The theme's embedded images: every name the windows and the sheet use is there and
// loads through its ".png" name at its drawn size.
#include "halvex/core/StyleManager.h"
#include "halvex/core/StyleSheet.h"

#include <QDirIterator>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QRegularExpression>
#include <QSet>
#include <QSize>

#include <gtest/gtest.h>

namespace {

struct Image {
    const char *name;
    int width;
    int height;
};

// Every image the windows ask for by name, with the size it is drawn at.
const Image kImages[] = {
    // title bars
    {"close.png", 12, 12}, {"close_hover.png", 12, 12}, {"min.png", 16, 2}, {"min_hover.png", 16, 2},
    // login window
    {"login_icon.png", 238, 68}, {"login_corpid.png", 20, 20}, {"login_account.png", 20, 20},
    {"login_password.png", 20, 20}, {"check.png", 16, 16}, {"check_checked.png", 16, 16},
    {"eye.png", 20, 20}, {"eye_close.png", 20, 20},
    // radio buttons (loop-play set-up)
    {"radio.png", 16, 16}, {"radio_hover.png", 16, 16}, {"radio_checked.png", 16, 16},
    {"radio_checked_hover.png", 16, 16}, {"radio_disabled.png", 16, 16}, {"radio_checked_disabled.png", 16, 16},
    // store tree and search
    {"search.png", 16, 16}, {"camera_online.png", 16, 16}, {"camera_offline.png", 16, 16},
    {"camera_opened.png", 16, 16}, {"branch_open.png", 12, 12}, {"branch_open_selected.png", 12, 12},
    {"home_hover.png", 16, 16}, {"star.png", 16, 16},
    // calendar and date edit
    {"calendar.png", 16, 16}, {"calendar_hover.png", 16, 16}, {"circle.png", 32, 32},
    {"big_left_arrow.png", 24, 24}, {"big_left_arrow_hover.png", 24, 24},
    {"big_right_arrow.png", 24, 24}, {"big_right_arrow_hover.png", 24, 24},
    // PTZ pad and panel toggle
    {"ptz_bg.png", 150, 150}, {"round_rect.png", 50, 50}, {"round_rect_hover.png", 50, 50},
    {"arrow_up.png", 16, 16}, {"arrow_up_hover.png", 16, 16}, {"arrow_down.png", 16, 16},
    {"arrow_down_hover.png", 16, 16}, {"arrow_left.png", 16, 16}, {"arrow_left_hover.png", 16, 16},
    {"arrow_right.png", 16, 16}, {"arrow_right_hover.png", 16, 16},
    // main window playback bar
    {"backward.png", 16, 16}, {"backward_hover.png", 16, 16}, {"forward.png", 16, 16},
    {"forward_hover.png", 16, 16}, {"switch.png", 16, 16}, {"switch_hover.png", 16, 16},
    {"download_small.png", 16, 16}, {"download_small_hover.png", 16, 16},
    {"HD.png", 28, 16}, {"HD_hover.png", 28, 16}, {"SD.png", 28, 16}, {"SD_hover.png", 28, 16},
    // main window: logo, title-bar buttons, grid buttons, wall actions, paging
    {"main_logo.png", 198, 34},
    {"title_download.png", 18, 18}, {"title_download_hover.png", 18, 18}, {"title_setting.png", 18, 18},
    {"title_setting_hover.png", 18, 18}, {"title_account.png", 18, 18}, {"title_account_hover.png", 18, 18},
    {"title_max.png", 18, 18}, {"title_max_hover.png", 18, 18}, {"title_restore.png", 18, 18},
    {"title_restore_hover.png", 18, 18},
    {"grid_1.png", 24, 24}, {"grid_1_hover.png", 24, 24}, {"grid_1_checked.png", 24, 24},
    {"grid_4.png", 24, 24}, {"grid_4_hover.png", 24, 24}, {"grid_4_checked.png", 24, 24},
    {"grid_9.png", 24, 24}, {"grid_9_hover.png", 24, 24}, {"grid_9_checked.png", 24, 24},
    {"grid_16.png", 24, 24}, {"grid_16_hover.png", 24, 24}, {"grid_16_checked.png", 24, 24},
    {"grid_full.png", 24, 24}, {"grid_full_hover.png", 24, 24}, {"grid_full_checked.png", 24, 24},
    {"snapshot_all.png", 24, 24}, {"snapshot_all_hover.png", 24, 24}, {"close_all.png", 24, 24},
    {"close_all_hover.png", 24, 24},
    {"page_prev.png", 20, 20}, {"page_prev_hover.png", 20, 20}, {"page_prev_disabled.png", 20, 20},
    {"page_next.png", 20, 20}, {"page_next_hover.png", 20, 20}, {"page_next_disabled.png", 20, 20},
    // video tiles
    {"video_pause.png", 20, 20}, {"video_resume.png", 20, 20}, {"video_snap.png", 20, 20},
    {"video_record.png", 20, 20}, {"volume_mute.png", 20, 20}, {"volume_notice.png", 20, 20},
    {"no_talking.png", 20, 20}, {"talk.png", 20, 20}, {"full_screen.png", 20, 20},
    {"video_stop.png", 20, 20}, {"record.png", 12, 12}, {"video_loading.png", 48, 48},
    {"no_signal.png", 120, 90},
    // timeline
    {"scale_pointer.png", 12, 40},
};

QString imagePath(const QString &name)
{
    return StyleManager::instance().imagePrefix() + name;
}

TEST(ThemeResources, NamedImagesLoadAtTheirSize)
{
    for (const Image &image : kImages) {
        const QString path = imagePath(QLatin1String(image.name));
        SCOPED_TRACE(path.toStdString());
        const QImage loaded(path);
        ASSERT_FALSE(loaded.isNull()) << QImageReader(path).errorString().toStdString();
        EXPECT_EQ(loaded.size(), QSize(image.width, image.height));
        // Not a blank canvas: something is drawn.
        bool drawn = false;
        for (int y = 0; y < loaded.height() && !drawn; ++y) {
            for (int x = 0; x < loaded.width() && !drawn; ++x)
                drawn = qAlpha(loaded.pixel(x, y)) != 0;
        }
        EXPECT_TRUE(drawn);
        // The ways widgets load them: pixmaps (style sheet, painters) and icons (actions).
        EXPECT_EQ(QPixmap(path).size(), QSize(image.width, image.height));
        EXPECT_FALSE(QIcon(path).pixmap(QSize(image.width, image.height)).isNull());
    }
}

// Whatever else the folder holds (the sheet's own images) loads as well, and every
// image is drawn at an explicit size rather than Qt's default for SVG.
TEST(ThemeResources, EveryImageInTheFolderLoads)
{
    QDirIterator it(QStringLiteral(":/qss/dark"));
    int count = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        SCOPED_TRACE(path.toStdString());
        ++count;
        EXPECT_TRUE(path.endsWith(QLatin1String(".png")));
        const QImage loaded(path);
        EXPECT_FALSE(loaded.isNull());
        EXPECT_GT(loaded.width(), 0);
    }
    EXPECT_GE(count, static_cast<int>(std::size(kImages)));
}

TEST(ThemeResources, EveryImageTheSheetNamesExists)
{
    const QString sheet = loadStyleSheet(QStringLiteral(":/qss/dark.css"));
    ASSERT_FALSE(sheet.isEmpty());
    // url(...) in rules and quoted paths in qproperty-img and qproperty-hoverImg.
    const QRegularExpression reference(QStringLiteral("(?:url\\(|\")(:/qss/dark/[^)\"]+)"));
    QSet<QString> seen;
    auto matches = reference.globalMatch(sheet);
    while (matches.hasNext()) {
        const QString path = matches.next().captured(1);
        if (seen.contains(path))
            continue;
        seen.insert(path);
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(QImage(path).isNull());
    }
    // The login window's images at least.
    for (const char *name : {"login_icon.png", "close.png", "close_hover.png", "min.png", "min_hover.png",
                             "check.png", "check_checked.png"})
        EXPECT_TRUE(seen.contains(imagePath(QLatin1String(name)))) << name;
}

} // namespace
