// The wall renderer: a "1_16" wall of NativeOpenGLWidgets, each fed by a thread of its own
// as the media library's render threads feed the tiles (640 x 360 I420 at 25 pictures/s,
// plus a re-hand of the last picture every 10 ms, which the video node skips because the
// window already took it), against plain QOpenGLWidgets that draw the same pictures from
// a GUI-thread timer with no lock, copy or queued call. Same shader, same window, same
// run. Run under xvfb-run (Mesa's llvmpipe) or on a real display.
//
//   bench_wall_render [--seconds S] [--rounds N] [--no-skip]
//
// S seconds per side (20), split into N rounds (4) that alternate reference and wall, so
// that a changing machine load falls on both; the ratio is the median of the rounds'.
// --no-skip hands every re-hand to the widget as a new picture (no node-side skip): the
// re-hands then count as pictures handed, uploaded and shown.
// CPU is the whole process's (getrusage), so the GL driver's threads count on both sides;
// of the feeder threads, which stand in for the media library, only the time inside
// setFrame is charged to the wall.
#include "bench/BenchSupport.h"
#include "halvex/widgets/NativeOpenGLWidget.h"
#include "halvex/widgets/OpenGLShaderProgramManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGridLayout>
#include <QOpenGLBuffer>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLTexture>
#include <QOpenGLWidget>
#include <QSurfaceFormat>
#include <QTimer>
#include <QWindow>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Sixteen tiles in a 4 by 4 grid; makeWall places tile i at row i / 4 and column i % 4.
constexpr int kTiles = 16;
constexpr int kWidth = 640;
constexpr int kHeight = 360;
// A new source picture starts every 40 ms. Slot or picture id n covers the time from n * 40 ms up
// to (n + 1) * 40 ms.
constexpr int kPictureMs = 40; // 25 pictures/s
// Both sides tick every 10 ms, so each picture is offered about four times. The first offer is new
// and the other three are re-hands.
constexpr int kRehandMs = 10;
// Each tile cycles through four prebuilt pictures, chosen by id % 4, so no picture is generated
// while time is being measured.
constexpr int kPicturesPerTile = 4;

using Picture = std::vector<uchar>;

// Returns the CPU time of the calling thread only. The feeders use it to split their own time into
// hand-off time and pacing time.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Returns user plus system CPU time of the whole process, in seconds. That includes the GL
// driver's threads and any feeder threads.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A moving gradient, different per tile and picture.
Picture makePicture(int tile, int index)
{
    // The I420 chroma planes are half the size in each direction, rounded up. At 640x360 that
    // gives 320x180, so a picture holds 230400 luma bytes plus two planes of 57600 bytes, 345600
    // bytes in all.
    const int cw = (kWidth + 1) / 2, ch = (kHeight + 1) / 2;
    Picture p(size_t(kWidth * kHeight + 2 * cw * ch));
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            p[size_t(y * kWidth + x)] = uchar((x + y + index * 37 + tile * 11) & 0xff);
    // U is flat per tile: 96 for tile 0 up to 156 for tile 15. V is flat per picture: 160 for
    // index 0 down to 136 for index 3.
    std::memset(p.data() + kWidth * kHeight, 96 + tile * 4, size_t(cw * ch));
    std::memset(p.data() + kWidth * kHeight + cw * ch, 160 - index * 8, size_t(cw * ch));
    return p;
}

// The reference: the same upload and draw, straight from the source picture on the GUI
// thread (no lock, no copy, no queued call).
class ReferenceWidget : public QOpenGLWidget, protected QOpenGLFunctions
{
public:
    // Points into the caller's picture set, which must outlive the widget. It is set by the pacer
    // before each new generation.
    const uchar *picture = nullptr;
    // Bumped once for each picture handed. paintGL uploads only when this differs from
    // uploadedGeneration, so repaints without a new picture reuse the textures.
    std::uint64_t generation = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t drawn = 0;

    // Asks for a bare double-buffered OpenGL 2.1 surface with no depth, stencil, alpha or
    // multisampling.
    explicit ReferenceWidget(QWidget *parent) : QOpenGLWidget(parent)
    {
        QSurfaceFormat format;
        format.setDepthBufferSize(0);
        format.setStencilBufferSize(0);
        format.setSamples(0);
        format.setAlphaBufferSize(0);
        format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
        format.setRenderableType(QSurfaceFormat::OpenGL);
        format.setVersion(2, 1);
        setFormat(format);
    }

    // The context is made current so that the textures and vertex buffer are destroyed in the
    // context that owns them. The shared program goes back to the manager only if initializeGL
    // acquired it.
    ~ReferenceWidget() override
    {
        makeCurrent();
        if (program)
            OpenGLShaderProgramManager::instance()->release();
        for (auto &t : textures)
            t.reset();
        buffer.destroy();
        doneCurrent();
    }

protected:
    void initializeGL() override
    {
        initializeOpenGLFunctions();
        // Pixel rows are read tightly packed. With alignment 1, a plane width that is not a
        // multiple of 4 cannot shift its rows.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // The first eight floats are the tile's corners, (-1,-1) (-1,1) (1,1) (1,-1). The last
        // eight are their texture coordinates, with v flipped so the picture's first row lands at
        // the top of the tile.
        static const GLfloat vertices[16] = {-1, -1, -1, 1, 1, 1, 1, -1, 0, 1, 0, 0, 1, 0, 1, 1};
        buffer.create();
        buffer.bind();
        buffer.allocate(vertices, sizeof(vertices));
        // The program comes from the same manager the wall widgets use, so both sides draw with
        // one shader.
        program = OpenGLShaderProgramManager::instance()->acquire();
        for (auto &t : textures) {
            t = std::make_unique<QOpenGLTexture>(QOpenGLTexture::Target2D);
            t->create();
            t->setMinMagFilters(QOpenGLTexture::Linear, QOpenGLTexture::Linear);
            t->setWrapMode(QOpenGLTexture::ClampToEdge);
        }
    }
    void paintGL() override
    {
        // Nothing is drawn before initializeGL has run or before the first picture arrives. Such
        // paints do not count as drawn.
        if (!program || !picture)
            return;
        const int cw = (kWidth + 1) / 2, ch = (kHeight + 1) / 2;
        const uchar *planes[3] = {picture, picture + kWidth * kHeight, picture + kWidth * kHeight + cw * ch};
        const int w[3] = {kWidth, cw, cw}, h[3] = {kHeight, ch, ch};
        // The first upload of each plane specifies the texture's storage with glTexImage2D. Later
        // uploads only replace the pixels with glTexSubImage2D, since the size never changes.
        const bool upload = generation != uploadedGeneration;
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, textures[i]->textureId());
            if (upload && specified)
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w[i], h[i], GL_RED, GL_UNSIGNED_BYTE, planes[i]);
            else if (upload)
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RED, w[i], h[i], 0, GL_RED, GL_UNSIGNED_BYTE, planes[i]);
        }
        if (upload) {
            specified = true;
            uploadedGeneration = generation;
            ++uploaded;
        }
        // Attribute 0 reads the positions and attribute 1 reads the texture coordinates. The
        // coordinates start eight floats into the buffer, and each vertex is two floats.
        program->bind();
        buffer.bind();
        program->enableAttributeArray(0);
        program->enableAttributeArray(1);
        program->setAttributeBuffer(0, GL_FLOAT, 0, 2, 2 * sizeof(GLfloat));
        program->setAttributeBuffer(1, GL_FLOAT, 8 * sizeof(GLfloat), 2, 2 * sizeof(GLfloat));
        // The sampler uniforms match the texture units bound above: Y on unit 0, U on unit 1 and V
        // on unit 2.
        program->setUniformValue("tex_y", 0);
        program->setUniformValue("tex_u", 1);
        program->setUniformValue("tex_v", 2);
        // A four-vertex fan covers the whole tile with the converted picture.
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        ++drawn;
    }

private:
    QOpenGLShaderProgram *program = nullptr;
    QOpenGLBuffer buffer{QOpenGLBuffer::VertexBuffer};
    std::unique_ptr<QOpenGLTexture> textures[3];
    // Holds the generation last uploaded. It starts equal to generation (0), so no upload happens
    // until the pacer hands the first picture.
    std::uint64_t uploadedGeneration = 0;
    // Stays false until the first upload has given the textures their storage.
    bool specified = false;
};

struct TileFigures
{
    std::uint64_t source = 0;   // pictures the source made
    std::uint64_t handed = 0;   // setFrame calls
    std::uint64_t skipped = 0;  // re-hands skipped (already taken)
    // Texture uploads counted by the widget during the phase.
    std::uint64_t uploaded = 0;
    std::uint64_t shown = 0;    // paints that drew
};

struct PhaseResult
{
    std::vector<TileFigures> tiles;
    // Process CPU seconds charged to the side. For the wall, the feeders' time outside setFrame is
    // taken out.
    double cpu = 0;
    double seconds = 0;
    std::uint64_t windowPaints = 0; // compositions of the whole wall window
};

// Counts the wall window's repaints: each one composes all sixteen tiles.
class PaintCounter : public QObject
{
public:
    std::uint64_t paints = 0;
    // Counts each UpdateRequest that reaches the wall window. It returns false so the event still
    // gets handled and the window still repaints.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::UpdateRequest)
            ++paints;
        return false;
    }
};

// Polls for up to 5 s, handing events over in slices of at most 50 ms, until the window has a
// native handle that is exposed. It returns after the 5 s even if that never happens.
void waitExposed(QWidget &window)
{
    QElapsedTimer timer;
    timer.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Runs a nested event loop for the given number of seconds. Paints, timers and queued calls are
// all served meanwhile.
void runFor(int seconds)
{
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename Widget>
QWidget *makeWall(std::vector<Widget *> &widgets)
{
    // The caller owns the returned window. The tiles are its children and are deleted with it.
    auto *window = new QWidget;
    auto *grid = new QGridLayout(window);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(1);
    for (int i = 0; i < kTiles; ++i) {
        auto *w = new Widget(window);
        widgets.push_back(w);
        grid->addWidget(w, i / 4, i % 4);
    }
    window->resize(1281, 721);
    window->show();
    waitExposed(*window);
    // One more pass over pending events, so the first paints after showing the window land before
    // any measurement starts.
    QCoreApplication::processEvents();
    return window;
}

PhaseResult runReference(const std::vector<std::vector<Picture>> &pictures, int seconds)
{
    std::vector<ReferenceWidget *> widgets;
    std::unique_ptr<QWidget> window(makeWall(widgets));
    PaintCounter paints;
    window->installEventFilter(&paints);
    PhaseResult result;
    result.tiles.resize(kTiles);
    QElapsedTimer clock;
    // Starts at -1 so the first tick, in slot 0, counts as one new picture.
    std::int64_t lastSlot = -1;
    QTimer pacer;
    // A precise timer keeps the 10 ms ticks close to the feeders' pacing on the wall side.
    pacer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pacer, &QTimer::timeout, [&] {
        // Ticks at 10, 20 and 30 ms fall in slot 0 and return at once. The tick at 40 ms starts
        // slot 1.
        const std::int64_t slot = clock.elapsed() / kPictureMs;
        if (slot == lastSlot)
            return;
        // If the last slot was 1 and a tick comes late at 125 ms, the slot is 3. Two source
        // pictures are then counted, but only picture 3 % 4 is handed.
        const std::int64_t made = slot - lastSlot; // a late tick passes over pictures
        lastSlot = slot;
        for (int i = 0; i < kTiles; ++i) {
            // A re-hand that returns early above is never passed on, so the reference side always
            // skips re-hands, whatever --no-skip says.
            widgets[size_t(i)]->picture = pictures[size_t(i)][size_t(slot % kPicturesPerTile)].data();
            ++widgets[size_t(i)]->generation;
            result.tiles[size_t(i)].source += std::uint64_t(made);
            ++result.tiles[size_t(i)].handed;
            widgets[size_t(i)]->update();
        }
    });
    // The CPU reading comes before the clock starts, so the first tick's work is always inside the
    // measured span.
    const double cpu0 = cpuSeconds();
    clock.start();
    pacer.start(kRehandMs);
    runFor(seconds);
    pacer.stop();
    result.cpu = cpuSeconds() - cpu0;
    result.windowPaints = paints.paints;
    result.seconds = clock.elapsed() / 1000.0;
    for (int i = 0; i < kTiles; ++i) {
        // The reference widgets count their own uploads and draws from creation, and each phase
        // builds new widgets, so no earlier snapshot is needed.
        result.tiles[size_t(i)].uploaded = widgets[size_t(i)]->uploaded;
        result.tiles[size_t(i)].shown = widgets[size_t(i)]->drawn;
    }
    return result;
}

PhaseResult runWall(const std::vector<std::vector<Picture>> &pictures, int seconds, bool skipRehands)
{
    std::vector<NativeOpenGLWidget *> widgets;
    std::unique_ptr<QWidget> window(makeWall(widgets));
    PaintCounter paints;
    window->installEventFilter(&paints);
    PhaseResult result;
    result.tiles.resize(kTiles);
    // A snapshot of each widget's counters after the wall was shown. Paints made while showing it
    // are then kept out of the figures.
    std::vector<NativeOpenGLWidget::Counters> before;
    for (auto *w : widgets)
        before.push_back(w->counters());

    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    // The feeders stand in for the media library: of their CPU only the hand-off
    // (setFrame) is the wall's; pacing and waking are the source's.
    std::vector<double> feederCpu(kTiles, 0.0), handoffCpu(kTiles, 0.0);
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds();
    for (int i = 0; i < kTiles; ++i) {
        // Each feeder writes only its own tile's figures and its own slots in feederCpu and
        // handoffCpu. This thread reads them only after join.
        feeders.emplace_back([&, i] {
            const std::string name = "bw-feed-" + std::to_string(i);
            pthread_setname_np(pthread_self(), name.c_str());
            TileFigures &figures = result.tiles[size_t(i)];
            NativeOpenGLWidget *widget = widgets[size_t(i)];
            // Starts at -1 so that tick 0, which is picture 0, counts as a new source picture.
            std::int64_t taken = -1;
            const double threadStart = threadCpuSeconds();
            for (std::int64_t tick = 0; !stop.load(std::memory_order_relaxed); ++tick) {
                // The feeder sleeps until an absolute time from start, so the time spent in
                // setFrame does not make the pacing drift. A feeder that falls behind runs the
                // missed ticks back to back, because sleeping until a past time returns at once.
                std::this_thread::sleep_until(start + std::chrono::milliseconds(tick * kRehandMs));
                // Ticks 0 to 3 give id 0, ticks 4 to 7 give id 1, and so on. Only the first tick
                // of each id is a new picture.
                const std::int64_t id = tick * kRehandMs / kPictureMs;
                const Picture &picture = pictures[size_t(i)][size_t(id % kPicturesPerTile)];
                if (id != taken)
                    ++figures.source;
                else if (skipRehands) {
                    ++figures.skipped; // the node already handed this picture to the window
                    continue;
                }
                const double before = threadCpuSeconds();
                widget->setFrame(picture.data(), kWidth, kHeight);
                // Only the thread CPU spent inside setFrame is charged to the wall.
                handoffCpu[size_t(i)] += threadCpuSeconds() - before;
                taken = id;
                ++figures.handed;
            }
            feederCpu[size_t(i)] = threadCpuSeconds() - threadStart;
        });
    }
    runFor(seconds);
    // The flag is only ever checked. Each feeder finishes the tick it is on and then leaves its
    // loop.
    stop = true;
    for (auto &t : feeders)
        t.join();
    result.cpu = cpuSeconds() - cpu0;
    for (int i = 0; i < kTiles; ++i)
        result.cpu -= feederCpu[size_t(i)] - handoffCpu[size_t(i)];
    result.windowPaints = paints.paints;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Pending GUI events get one more pass before the widgets' counters are read.
    QCoreApplication::processEvents();
    for (int i = 0; i < kTiles; ++i) {
        const auto now = widgets[size_t(i)]->counters();
        // The figures are counts since the snapshot taken before the feeders started.
        result.tiles[size_t(i)].uploaded = now.uploaded - before[size_t(i)].uploaded;
        result.tiles[size_t(i)].shown = now.drawn - before[size_t(i)].drawn;
    }
    return result;
}

TileFigures total(const PhaseResult &r)
{
    TileFigures t;
    for (const auto &f : r.tiles) {
        t.source += f.source;
        t.handed += f.handed;
        t.skipped += f.skipped;
        t.uploaded += f.uploaded;
        t.shown += f.shown;
    }
    return t;
}

void printPhase(const char *name, const PhaseResult &r)
{
    std::printf("\n%s (%.1f s)\n", name, r.seconds);
    std::printf("%4s %8s %8s %8s %8s %8s %9s\n", "tile", "source", "handed", "skipped", "uploaded", "shown",
                "shown/s");
    for (size_t i = 0; i < r.tiles.size(); ++i) {
        const auto &f = r.tiles[i];
        std::printf("%4zu %8llu %8llu %8llu %8llu %8llu %9.1f\n", i + 1, (unsigned long long)f.source,
                    (unsigned long long)f.handed, (unsigned long long)f.skipped, (unsigned long long)f.uploaded,
                    (unsigned long long)f.shown, double(f.shown) / r.seconds);
    }
    const TileFigures t = total(r);
    std::printf("shown vs source rate: %.3f; uploads per shown picture: %.3f; uploads per source picture: "
                "%.3f; CPU per shown picture: %.3f ms\n",
                double(t.shown) / double(t.source), double(t.uploaded) / double(t.shown),
                double(t.uploaded) / double(t.source), 1000.0 * r.cpu / double(t.shown));
    std::printf("window repaints: %.1f/s\n", double(r.windowPaints) / r.seconds);
}

void accumulate(PhaseResult &sum, const PhaseResult &round)
{
    // The sum starts empty. The first round sizes it to that round's tile count.
    if (sum.tiles.empty())
        sum.tiles.resize(round.tiles.size());
    for (size_t i = 0; i < round.tiles.size(); ++i) {
        sum.tiles[i].source += round.tiles[i].source;
        sum.tiles[i].handed += round.tiles[i].handed;
        sum.tiles[i].skipped += round.tiles[i].skipped;
        sum.tiles[i].uploaded += round.tiles[i].uploaded;
        sum.tiles[i].shown += round.tiles[i].shown;
    }
    sum.cpu += round.cpu;
    sum.seconds += round.seconds;
    sum.windowPaints += round.windowPaints;
}

double cpuPerShown(const PhaseResult &r)
{
    // The divisor is at least 1, so a phase that showed nothing gives its whole CPU time instead
    // of dividing by zero.
    return r.cpu / double(std::max<std::uint64_t>(1, total(r).shown));
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = 20;
    int rounds = 4;
    bool skipRehands = true;
    bench::parseOptions(
        argc, argv,
        "The wall renderer: a 1_16 wall of NativeOpenGLWidgets, each fed by a thread of its own,\n"
        "against plain QOpenGLWidgets drawing the same pictures from a GUI-thread timer. Run under\n"
        "xvfb-run or on a display.",
        {{"--seconds", "S", "seconds per side; less than 1 counts as 1 (20)", bench::intValue(&seconds)},
         {"--rounds", "N", "rounds per side, alternating reference and wall; less than 1 counts as 1 (4)",
          bench::intValue(&rounds)},
         {"--no-skip", "", "hands every re-hand to the widget as a new picture (no node-side skip)",
          bench::flagValue(&skipRehands, false)}});
    // Zero or negative options are raised to 1.
    seconds = std::max(1, seconds);
    rounds = std::max(1, rounds);
    // Must be set before the QApplication is constructed, so that all the widgets' GL contexts
    // share resources.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    std::vector<std::vector<Picture>> pictures(kTiles);
    for (int i = 0; i < kTiles; ++i)
        for (int k = 0; k < kPicturesPerTile; ++k)
            pictures[size_t(i)].push_back(makePicture(i, k));

    // The time per side is split across the rounds with integer division. For example, 20 s in 4
    // rounds gives 5 s each. 3 s in 4 rounds gives 0, which is raised to 1, so 4 s per side are
    // run and printed.
    const int roundSeconds = std::max(1, seconds / rounds);
    std::printf("wall \"1_16\": %d tiles, %dx%d I420 at %d/s, re-hand every %d ms (%s), %d s per side in %d "
                "alternating rounds\n",
                kTiles, kWidth, kHeight, 1000 / kPictureMs, kRehandMs,
                skipRehands ? "skipped by the node" : "handed as new pictures", roundSeconds * rounds, rounds);
    PhaseResult reference, wall;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        // Each round builds a fresh window for the reference and then one for the wall, so both
        // sides meet the machine load of the same moment.
        const PhaseResult r = runReference(pictures, roundSeconds);
        const PhaseResult w = runWall(pictures, roundSeconds, skipRehands);
        // The round's ratio is the wall's CPU per shown picture over the reference's. Above 1
        // means the wall costs more per picture.
        ratios.push_back(cpuPerShown(w) / cpuPerShown(r));
        std::printf("round %d: CPU per shown picture wall %.3f ms, reference %.3f ms, ratio %.2f\n", round + 1,
                    1000.0 * cpuPerShown(w), 1000.0 * cpuPerShown(r), ratios.back());
        accumulate(reference, r);
        accumulate(wall, w);
    }
    printPhase("reference: plain QOpenGLWidgets, GUI-thread timer", reference);
    printPhase("wall: NativeOpenGLWidget fed by 16 threads", wall);

    std::sort(ratios.begin(), ratios.end());
    // With an odd count the middle ratio is taken. With an even count the two middle ones are
    // averaged: 1.0, 1.1, 1.3 and 1.4 give 1.2.
    const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    const TileFigures w = total(wall);
    std::printf("\nCPU per shown picture: wall %.3f ms, reference %.3f ms; median ratio of the rounds %.2f "
                "(target <= 1.2)\n",
                1000.0 * cpuPerShown(wall), 1000.0 * cpuPerShown(reference), median);
    // 1.0 means each shown picture was uploaded once. Below 1 means some shown paints reused a
    // picture already uploaded.
    std::printf("uploads per shown picture: wall %.3f (target 1.0)\n", double(w.uploaded) / double(w.shown));
    return 0;
}
