// The OpenGL I420 renderer on Mesa's llvmpipe: colours, orientation, stretching, the
// media library's odd-size packing, buffer reuse, uploads only of new pictures, one
// queued repaint, the shared program and a producer thread racing the paints.
#include "halvex/widgets/NativeOpenGLWidget.h"
#include "halvex/widgets/OpenGLShaderProgramManager.h"

#include "RenderSupport.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QSize>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Waits for exposure so the widget's GL context exists before frames are fed. It uses EXPECT, not
// ASSERT, because gtest's ASSERT macros need a void function.
std::unique_ptr<NativeOpenGLWidget> shownWidget(int w, int h)
{
    auto widget = std::make_unique<NativeOpenGLWidget>();
    widget->resize(w, h);
    widget->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    return widget;
}

QImage grab(NativeOpenGLWidget &widget)
{
    // Renders the widget into an image through its own context. A null image means it could not
    // render.
    QImage image = widget.grabFramebuffer();
    EXPECT_FALSE(image.isNull());
    return image;
}

void feed(NativeOpenGLWidget &widget, const std::vector<uchar> &picture, int w, int h)
{
    // Uses the setFrame overload without a byte count, so the widget works out the length from the
    // width and height.
    widget.setFrame(picture.data(), w, h);
}

// Every pixel of the image is near the colour.
::testing::AssertionResult uniformly(const QImage &image, const QColor &expected)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (!near(c, expected))
                return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << describe(c)
                                                     << ", expected " << describe(expected);
        }
    return ::testing::AssertionSuccess();
}

// Counts the queued calls delivered to an object.
class MetaCallCounter : public QObject
{
public:
    int calls = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++calls;
        return false;
    }
};

} // namespace

TEST(NativeOpenGLWidget, ConvertsBt601FullRangeWithoutSwappingChroma)
{
    struct Row
    {
        Yuv yuv;
        QColor rgb;
    };
    // With neutral chroma (128), Y passes through almost unchanged: 235 gives 236,235,236 and 16
    // gives 17,16,17. A studio-range expansion would stretch these towards 255 and 0. V = 240 must
    // come out red (209,30,5); reading U and V the other way round would turn it blue.
    const Row rows[] = {
        {{235, 128, 128}, QColor(236, 235, 236)},
        {{16, 128, 128}, QColor(17, 16, 17)},
        {{81, 90, 240}, QColor(209, 30, 5)},
        {{145, 54, 34}, expectedRgb({145, 54, 34})},
    };
    auto widget = shownWidget(64, 48);
    for (const Row &row : rows) {
        SCOPED_TRACE(describe(row.rgb));
        // A 16 x 16 uniform picture scaled into 64 x 48 must stay uniform, edges included.
        feed(*widget, uniformPicture(16, 16, row.yuv), 16, 16);
        EXPECT_TRUE(uniformly(grab(*widget), row.rgb));
    }
}

TEST(NativeOpenGLWidget, DrawsUprightUnmirroredAndStretchedOverTheWidget)
{
    const Yuv quadrants[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
    struct Row
    {
        int pictureWidth, pictureHeight, widgetWidth, widgetHeight;
    };
    // Each row changes the aspect ratio, for example 320 x 240 shown in 400 x 100. The corners
    // must still show their quadrant's colour, so the picture is stretched rather than
    // letterboxed.
    const Row rows[] = {{320, 240, 400, 100}, {64, 64, 160, 120}, {32, 64, 90, 300}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.pictureWidth) + "x" + std::to_string(row.pictureHeight) + " in "
                     + std::to_string(row.widgetWidth) + "x" + std::to_string(row.widgetHeight));
        auto widget = shownWidget(row.widgetWidth, row.widgetHeight);
        feed(*widget, quadrantPicture(row.pictureWidth, row.pictureHeight, quadrants), row.pictureWidth,
             row.pictureHeight);
        const QImage image = grab(*widget);
        ASSERT_EQ(image.size(), QSize(row.widgetWidth, row.widgetHeight));
        if (qEnvironmentVariableIsSet("HALVEX_WIDGET_SHOTS"))
            image.save(qEnvironmentVariable("HALVEX_WIDGET_SHOTS")
                       + QStringLiteral("/quadrants_%1x%2.png").arg(row.widgetWidth).arg(row.widgetHeight));
        // Quadrant order is top-left, top-right, bottom-left, bottom-right. For 400 x 100,
        // quadrant 0 is probed at (0,0) and (100,25), and quadrant 3 at (399,99) and (300,75). A
        // vertical flip would swap quadrants 0 and 2; a mirror would swap 0 and 1.
        const int w = image.width(), h = image.height();
        // The corner pixels and the quadrants' centres: the picture reaches every edge.
        const QPoint probes[4][2] = {{{0, 0}, {w / 4, h / 4}},
                                     {{w - 1, 0}, {3 * w / 4, h / 4}},
                                     {{0, h - 1}, {w / 4, 3 * h / 4}},
                                     {{w - 1, h - 1}, {3 * w / 4, 3 * h / 4}}};
        for (int q = 0; q < 4; ++q)
            for (const QPoint &p : probes[q]) {
                const QColor c = image.pixelColor(p);
                EXPECT_TRUE(near(c, expectedRgb(quadrants[q])))
                    << "quadrant " << q << " at (" << p.x() << "," << p.y() << "): " << describe(c);
            }
    }
}

TEST(NativeOpenGLWidget, OddSizesReadTheMediaLibraryChromaLayout)
{
    const Yuv colour{81, 90, 240};
    const QSize sizes[] = {{3, 3}, {5, 3}, {1, 1}, {7, 2}, {2, 5}};
    auto widget = shownWidget(40, 30);
    for (const QSize &size : sizes) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        // frameLength must agree with the byte count uniformPicture produces for each odd size.
        // For 3 x 3 that is 17, not 13.
        EXPECT_EQ(NativeOpenGLWidget::frameLength(size.width(), size.height()),
                  int(uniformPicture(size.width(), size.height(), colour).size()));
        feed(*widget, uniformPicture(size.width(), size.height(), colour), size.width(), size.height());
        EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(colour)));
    }
}

TEST(NativeOpenGLWidget, RefusesPicturesWithoutTheirData)
{
    struct Row
    {
        int w, h;
    };
    // A zero or negative side gives length 0. So does 65536 x 65536, whose 2^32 pixels do not fit
    // in an int. Feeding any of these must be refused rather than read.
    const Row rows[] = {{0, 10}, {10, 0}, {-4, 4}, {1 << 16, 1 << 16}};
    auto widget = shownWidget(16, 16);
    const auto picture = uniformPicture(4, 4, {81, 90, 240});
    for (const Row &row : rows) {
        EXPECT_EQ(NativeOpenGLWidget::frameLength(row.w, row.h), 0);
        widget->setFrame(picture.data(), row.w, row.h);
    }
    widget->setFrame(nullptr, 4, 4);
    // A 3 x 3 picture of the media library holds 17 bytes, not 3 * 3 * 3 / 2 = 13.
    const auto odd = uniformPicture(3, 3, {81, 90, 240});
    // The overload with a byte count refuses 13 bytes for a 3 x 3 picture that needs 17. Nothing
    // is handed on and no buffer is allocated.
    widget->setFrame(odd.data(), qint64(13), 3, 3);
    EXPECT_EQ(widget->counters().handed, 0u);
    EXPECT_EQ(widget->frameCapacity(), 0);
    widget->setFrame(odd.data(), qint64(odd.size()), 3, 3);
    EXPECT_EQ(widget->counters().handed, 1u);
    EXPECT_EQ(widget->frameCapacity(), 17);
}

// 64 x 64 needs 64 * 64 * 3 / 2 = 6144 bytes. The smaller 31 x 17 picture reuses that buffer. The
// larger 81 x 80 grows it to exactly frameLength(81, 80), with no headroom.
TEST(NativeOpenGLWidget, SmallerPictureKeepsTheBufferLargerOneGrowsItExactly)
{
    auto widget = shownWidget(50, 50);
    const Yuv first{81, 90, 240}, second{145, 54, 34}, third{210, 16, 146};
    feed(*widget, uniformPicture(64, 64, first), 64, 64);
    EXPECT_EQ(widget->frameCapacity(), 64 * 64 * 3 / 2);

    feed(*widget, uniformPicture(31, 17, second), 31, 17);
    EXPECT_EQ(widget->frameCapacity(), 64 * 64 * 3 / 2);
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(second)));

    feed(*widget, uniformPicture(81, 80, third), 81, 80);
    EXPECT_EQ(widget->frameCapacity(), NativeOpenGLWidget::frameLength(81, 80));
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(third)));
}

TEST(NativeOpenGLWidget, UploadsOnlyPicturesThatArrivedSinceTheLastUpload)
{
    auto widget = shownWidget(40, 40);
    std::vector<QSize> announced;  // firstPictureDrawn, GUI thread
    QObject::connect(widget.get(), &NativeOpenGLWidget::firstPictureDrawn,
                     [&announced](int w, int h) { announced.emplace_back(w, h); });
    // A paint before any picture must neither upload nor draw, and must not announce a first
    // picture.
    const QImage before = grab(*widget);
    EXPECT_EQ(widget->counters().uploaded, 0u) << "a paint before any picture uploads nothing";
    EXPECT_EQ(widget->counters().drawn, 0u) << "and draws nothing";
    EXPECT_TRUE(announced.empty());

    const Yuv red{81, 90, 240}, green{145, 54, 34};
    feed(*widget, uniformPicture(20, 20, red), 20, 20);
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(red)));
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(red)));
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(red)));
    // Runs any queued repaint so the counters below include it.
    QCoreApplication::processEvents();
    auto c = widget->counters();
    EXPECT_EQ(c.uploaded, 1u) << "repaints without a new picture draw the textures they have";
    EXPECT_GE(c.drawn, 3u);

    // Same size: rewritten in place; a new size: specified anew. Both show the picture.
    feed(*widget, uniformPicture(20, 20, green), 20, 20);
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(green)));
    feed(*widget, uniformPicture(20, 20, red), 20, 20);
    feed(*widget, uniformPicture(20, 20, green), 20, 20);
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(green)));
    feed(*widget, uniformPicture(12, 30, red), 12, 30);
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(red)));
    QCoreApplication::processEvents();
    c = widget->counters();
    // Five pictures were handed: red, green, red, green, red. Uploads were red, green, the second
    // green and the last red: 4. The red fed just before that green was never painted.
    EXPECT_EQ(c.handed, 5u);
    EXPECT_EQ(c.uploaded, 4u) << "only the latest of two pictures between paints is uploaded";
    EXPECT_EQ(announced, (std::vector<QSize>{QSize(20, 20)})) << "the first drawn picture is announced once";
}

TEST(NativeOpenGLWidget, KeepsAtMostOneQueuedRepaint)
{
    auto widget = shownWidget(32, 32);
    // Flushes calls queued while showing, so the counter sees only the repaints caused by the
    // feeds below.
    QCoreApplication::processEvents();
    MetaCallCounter counter;
    widget->installEventFilter(&counter);
    const auto picture = uniformPicture(8, 8, {81, 90, 240});

    for (int i = 0; i < 25; ++i)
        feed(*widget, picture, 8, 8);
    std::thread producer([&] {
        for (int i = 0; i < 25; ++i)
            feed(*widget, picture, 8, 8);
    });
    // Fifty pictures from two threads, yet only one queued call: a repaint already pending absorbs
    // later pictures until it is delivered.
    producer.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.calls, 1);

    // Delivered: the next picture queues the next repaint.
    feed(*widget, picture, 8, 8);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.calls, 2);
    widget->removeEventFilter(&counter);
}

TEST(NativeOpenGLWidget, MirrorsVisibilityForTheRenderThread)
{
    QWidget parent;
    parent.resize(64, 64);
    auto *widget = new NativeOpenGLWidget(&parent);
    widget->setGeometry(0, 0, 64, 64);
    // isShownForFrames mirrors visibility for the render thread. It is false before show, and it
    // follows a parent's hide and show as well as the widget's own.
    EXPECT_FALSE(widget->isShownForFrames());
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    EXPECT_TRUE(widget->isShownForFrames());
    parent.hide();
    EXPECT_FALSE(widget->isShownForFrames()) << "hiding the parent hides the render widget";
    parent.show();
    EXPECT_TRUE(widget->isShownForFrames());
    widget->hide();
    EXPECT_FALSE(widget->isShownForFrames());
}

TEST(NativeOpenGLWidget, WidgetsShareOneProgramCreatedAndDestroyedWithItsUsers)
{
    auto *manager = OpenGLShaderProgramManager::instance();
    // The manager is a process-wide singleton, so a widget leaked by an earlier test would skew
    // every count here.
    ASSERT_EQ(manager->useCount(), 0) << "an earlier test left a widget alive";
    LogCapture log;
    auto first = shownWidget(32, 32);
    auto second = shownWidget(32, 32);
    ASSERT_NE(first->shaderProgram(), nullptr);
    EXPECT_EQ(first->shaderProgram(), second->shaderProgram());
    EXPECT_EQ(manager->useCount(), 2);
    // LogCapture lines read "level|message". Two users must share one program created once.
    EXPECT_EQ(log.count("info|Created shared shader program"), 1);

    first.reset();
    EXPECT_EQ(manager->useCount(), 1);
    EXPECT_EQ(log.count("info|Destroy shared shader program"), 0);
    feed(*second, uniformPicture(8, 8, {81, 90, 240}), 8, 8);
    EXPECT_TRUE(uniformly(grab(*second), expectedRgb({81, 90, 240}))) << "the other tile still draws";

    // Dropping the last user destroys the program. The third widget then creates a fresh one, the
    // second creation logged.
    second.reset();
    EXPECT_EQ(manager->useCount(), 0);
    EXPECT_EQ(log.count("info|Destroy shared shader program"), 1);

    auto third = shownWidget(32, 32);
    EXPECT_NE(third->shaderProgram(), nullptr);
    EXPECT_EQ(log.count("info|Created shared shader program"), 2);
}

TEST(NativeOpenGLWidget, BrokenProgramIsLoggedOnceAndDrawsNothing)
{
    auto *manager = OpenGLShaderProgramManager::instance();
    ASSERT_EQ(manager->useCount(), 0);
    // Its destructor restores the default sources even when an ASSERT returns early, so later
    // tests get a working program.
    struct Restore
    {
        ~Restore()
        {
            OpenGLShaderProgramManager::instance()->setShaderSources(
                OpenGLShaderProgramManager::vertexShaderSource(), OpenGLShaderProgramManager::fragmentShaderSource());
        }
    } restore;
    manager->setShaderSources(OpenGLShaderProgramManager::vertexShaderSource(), "void main(void) { not glsl }");
    LogCapture log;
    auto first = shownWidget(32, 32);
    auto second = shownWidget(32, 32);
    EXPECT_EQ(first->shaderProgram(), nullptr);
    EXPECT_EQ(second->shaderProgram(), nullptr);
    EXPECT_EQ(manager->useCount(), 0);
    // Both widgets fail, yet the error is logged once. Neither counts as a user, and nothing is
    // later destroyed.
    EXPECT_EQ(log.countContaining("error|Shared shader program failed"), 1);
    EXPECT_EQ(log.countContaining("Created shared shader program"), 0);

    feed(*first, uniformPicture(8, 8, {81, 90, 240}), 8, 8);
    grab(*first);
    // Without a program, a fed picture is neither uploaded nor drawn.
    EXPECT_EQ(first->counters().uploaded, 0u);
    EXPECT_EQ(first->counters().drawn, 0u);
    first.reset();
    second.reset();
    EXPECT_EQ(log.countContaining("Destroy shared shader program"), 0);
}

TEST(NativeOpenGLWidget, KeepsItsPictureWhenMovedToAnotherWindow)
{
    const Yuv colour{145, 54, 34};
    QWidget tile;
    tile.resize(80, 60);
    auto *widget = new NativeOpenGLWidget(&tile);
    widget->setGeometry(0, 0, 80, 60);
    tile.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tile));
    feed(*widget, uniformPicture(16, 16, colour), 16, 16);
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(colour)));

    // Full screen and back, as a tile does: the widget becomes a window of its own.
    widget->setParent(nullptr);
    widget->resize(120, 90);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(colour)));
    widget->setParent(&tile);
    widget->setGeometry(0, 0, 80, 60);
    widget->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(uniformly(grab(*widget), expectedRgb(colour)));
}

TEST(NativeOpenGLWidget, ProducerThreadNeverGivesAMixedPicture)
{
    constexpr int kWidth = 640, kHeight = 360;
    const Yuv colours[2] = {{81, 90, 240}, {145, 54, 34}};
    const std::vector<uchar> pictures[2] = {uniformPicture(kWidth, kHeight, colours[0]),
                                            uniformPicture(kWidth, kHeight, colours[1])};
    auto widget = shownWidget(160, 90);
    widget->setFrame(pictures[1].data(), kWidth, kHeight);

    // The destructor stops and joins the producer if an ASSERT leaves the test early. A joinable
    // std::thread destroyed unjoined calls std::terminate.
    struct Producer
    {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Producer()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } producer;
    // Alternates the two pictures as fast as possible while the GUI thread grabs.
    producer.thread = std::thread([&] {
        for (unsigned i = 0; !producer.stop.load(); ++i)
            widget->setFrame(pictures[i % 2].data(), kWidth, kHeight);
    });

    // Grab until both pictures were seen a few times (bounded by the number of grabs).
    int seen[2] = {0, 0};
    // At least 20 grabs, then it stops once each picture has been seen three times, with a cap of
    // 2000 grabs.
    for (int grabs = 0; grabs < 2000 && (grabs < 20 || seen[0] < 3 || seen[1] < 3); ++grabs) {
        const QImage image = grab(*widget);
        int kind = -1;
        // Twelve probes over four rows and three columns. All must match one of the two colours,
        // and the same one throughout, or the grab mixed two pictures.
        for (int y : {0, image.height() / 3, image.height() / 2, image.height() - 1})
            for (int x : {0, image.width() / 2, image.width() - 1}) {
                const QColor c = image.pixelColor(x, y);
                const int here = near(c, expectedRgb(colours[0])) ? 0 : near(c, expectedRgb(colours[1])) ? 1 : -2;
                ASSERT_NE(here, -2) << "grab " << grabs << ": foreign colour " << describe(c);
                if (kind == -1)
                    kind = here;
                ASSERT_EQ(here, kind) << "grab " << grabs << ": two pictures in one";
            }
        ++seen[kind];
        // Lets queued repaints run between grabs.
        QCoreApplication::processEvents();
    }
    EXPECT_GE(seen[0], 1);
    EXPECT_GE(seen[1], 1);
    producer.stop = true;
    producer.thread.join();
    QCoreApplication::processEvents();
    // Both colours appeared, so at least two uploads took place.
    EXPECT_GE(widget->counters().uploaded, 2u);
}
