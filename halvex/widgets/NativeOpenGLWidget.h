// The render surface of one video tile: holds the latest decoded I420 picture and draws
// it, converted to RGB on the GPU, stretched over the whole widget.
//
// Lock order of the picture path (written once here): the engine's video-node lock, then
// the tile's lock, then frameMutex. frameMutex is innermost: nothing else is taken while
// it is held. The GUI thread takes only the last two.
#pragma once

#include <QOpenGLFunctions>
#include <QOpenGLWidget>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class QOpenGLBuffer;
class QOpenGLShaderProgram;
class QOpenGLTexture;

class NativeOpenGLWidget : public QOpenGLWidget, protected QOpenGLFunctions
{
    Q_OBJECT

public:
    explicit NativeOpenGLWidget(QWidget *parent = nullptr);
    ~NativeOpenGLWidget() override;

    // The producer's hand-off, callable from any thread (the tile calls it on the media
    // library's render thread while holding its own lock, which keeps this widget alive
    // for the call). `data` is one I420 picture in the media library's packing: Y
    // (width x height), then U and V, each (width + 1) / 2 x (height + 1) / 2, that is
    // frameLength(width, height) bytes; it is borrowed for the call only. The picture is
    // copied under frameMutex and replaces the previous one; then one repaint is queued
    // ("update" through the meta-object system, Qt::QueuedConnection) unless one is
    // already queued. A null pointer or a size that is not positive is ignored.
    void setFrame(const uchar *data, int width, int height);
    // The same with the byte count the producer holds: a picture shorter than
    // frameLength(width, height) is refused instead of read past its end.
    void setFrame(const uchar *data, qint64 size, int width, int height);

    // Bytes of an I420 picture of that size in the media library's packing; 0 for a
    // size that is not positive or does not fit an int.
    static int frameLength(int width, int height);

    // Whether the widget is visible, readable from any thread: mirrors isVisible(),
    // updated by the show and hide events on the GUI thread.
    bool isShownForFrames() const { return shownForFrames.load(std::memory_order_acquire); }

    // Running totals, readable from any thread: pictures handed to setFrame, pictures
    // uploaded to the textures, paints that drew.
    struct Counters
    {
        std::uint64_t handed = 0;
        std::uint64_t uploaded = 0;
        std::uint64_t drawn = 0;
    };
    Counters counters() const;

    // Bytes allocated for the held picture (0 before the first picture).
    int frameCapacity() const;
    // A copy of the held picture (frameLength bytes) for read-back; false before the
    // first picture. Any thread.
    bool copyFrame(std::vector<std::uint8_t> &out, int &width, int &height) const;
    // The shared program this widget draws with; null before initializeGL and when the
    // program failed to build. GUI thread.
    QOpenGLShaderProgram *shaderProgram() const { return program; }

signals:
    // The first paint that drew a picture, with its luma size. GUI thread, once per widget
    // (the tile makes a new widget for every opening).
    void firstPictureDrawn(int width, int height);

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // Releases every GL resource while the context is still alive (context about to be
    // destroyed: reparenting to another window, or the widget's end). The held picture
    // stays and is uploaded again by the next context.
    void releaseGL();
    void bindDrawState();
    void uploadPlanes();

    // GUI thread only
    bool initialized = false;
    QOpenGLShaderProgram *program = nullptr; // borrowed from OpenGLShaderProgramManager
    QOpenGLBuffer *vertexBuffer = nullptr;
    int yLocation = -1;
    int uLocation = -1;
    int vLocation = -1;
    QOpenGLTexture *yTexture = nullptr;
    QOpenGLTexture *uTexture = nullptr;
    QOpenGLTexture *vTexture = nullptr;
    unsigned yTextureId = 0;
    unsigned uTextureId = 0;
    unsigned vTextureId = 0;
    int textureWidth = 0;  // luma size the textures were specified with (0: none yet)
    int textureHeight = 0;
    std::uint64_t uploadedGeneration = 0; // generation of the picture in the textures
    QMetaObject::Connection contextConnection;

    // guarded by frameMutex
    mutable std::mutex frameMutex;
    uchar *frameBuffer = nullptr;
    int frameCapacity_ = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    std::uint64_t frameGeneration = 0; // counts pictures taken; 0 before the first

    // any thread
    std::atomic<bool> repaintQueued{false};
    std::atomic<bool> shownForFrames{false};
    std::atomic<std::uint64_t> handedCount{0};
    std::atomic<std::uint64_t> uploadedCount{0};
    std::atomic<std::uint64_t> drawnCount{0};
};
