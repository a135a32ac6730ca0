#include "halvex/widgets/NativeOpenGLWidget.h"

#include "halvex/widgets/OpenGLShaderProgramManager.h"

#include "halvex/core/ThreadHandOver.h"

#include <QEvent>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QOpenGLTexture>
#include <QSurfaceFormat>

#include <climits>
#include <cstring>

namespace {

// Four positions, then four texture coordinates. Picture row 0 (t = 0) lies on the top
// edge (y = 1), so the picture is drawn upright; the quad covers the whole viewport.
const GLfloat kVertices[16] = {
    -1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f, -1.0f,
    0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f,
};

int chromaSize(int lumaSize)
{
    return (lumaSize + 1) / 2;
}

QOpenGLTexture *makeTexture()
{
    auto *texture = new QOpenGLTexture(QOpenGLTexture::Target2D);
    texture->create();
    texture->setMinMagFilters(QOpenGLTexture::Linear, QOpenGLTexture::Linear);
    texture->setWrapMode(QOpenGLTexture::ClampToEdge);
    return texture;
}

void destroyTexture(QOpenGLTexture *&texture)
{
    if (!texture)
        return;
    texture->destroy();
    delete texture;
    texture = nullptr;
}

} // namespace

NativeOpenGLWidget::NativeOpenGLWidget(QWidget *parent)
    : QOpenGLWidget(parent)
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

NativeOpenGLWidget::~NativeOpenGLWidget()
{
    // The base class deletes the context after this body: its aboutToBeDestroyed must not
    // reach a half-destroyed object.
    QObject::disconnect(contextConnection);
    if (context() && context()->isValid())
        releaseGL();
    std::lock_guard<std::mutex> lock(frameMutex);
    delete[] frameBuffer;
    frameBuffer = nullptr;
    frameCapacity_ = 0;
    frameWidth = 0;
    frameHeight = 0;
}

int NativeOpenGLWidget::frameLength(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    const qint64 luma = qint64(width) * height;
    const qint64 chroma = qint64(chromaSize(width)) * chromaSize(height);
    const qint64 length = luma + 2 * chroma;
    return length > INT_MAX ? 0 : int(length);
}

void NativeOpenGLWidget::setFrame(const uchar *data, int width, int height)
{
    const int length = frameLength(width, height);
    if (!data || length == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        if (!frameBuffer || frameCapacity_ < length) {
            delete[] frameBuffer;
            frameBuffer = new uchar[length]();
            frameCapacity_ = length;
        }
        std::memcpy(frameBuffer, data, size_t(length));
        frameWidth = width;
        frameHeight = height;
        ++frameGeneration;
    }
    handedCount.fetch_add(1, std::memory_order_relaxed);
    // One queued call at a time: the paint it leads to draws whatever picture is newest
    // by then. event() clears the flag when the call is delivered.
    if (!repaintQueued.exchange(true, std::memory_order_acq_rel)) {
        // Called on a decoder thread: the call carries nothing of ours, and Qt's
        // bookkeeping for it (the GUI thread's posted-event list) is under Qt's own lock.
        threadcheck::QtBookkeeping unchecked;
        QMetaObject::invokeMethod(this, "update", Qt::QueuedConnection);
    }
}

bool NativeOpenGLWidget::copyFrame(std::vector<std::uint8_t> &out, int &width, int &height) const
{
    std::lock_guard<std::mutex> lock(frameMutex);
    if (!frameBuffer || frameGeneration == 0)
        return false;
    out.assign(frameBuffer, frameBuffer + frameLength(frameWidth, frameHeight));
    width = frameWidth;
    height = frameHeight;
    return true;
}

void NativeOpenGLWidget::setFrame(const uchar *data, qint64 size, int width, int height)
{
    const int length = frameLength(width, height);
    if (length == 0 || size < length)
        return;
    setFrame(data, width, height);
}

bool NativeOpenGLWidget::event(QEvent *event)
{
    // The repaint setFrame queued is being delivered: the next picture may queue another.
    // A queued call of some other slot of this widget clears the flag early, which costs
    // at most one more queued repaint, never a lost one.
    if (event->type() == QEvent::MetaCall)
        repaintQueued.store(false, std::memory_order_release);
    return QOpenGLWidget::event(event);
}

void NativeOpenGLWidget::showEvent(QShowEvent *event)
{
    shownForFrames.store(true, std::memory_order_release);
    QOpenGLWidget::showEvent(event);
}

void NativeOpenGLWidget::hideEvent(QHideEvent *event)
{
    shownForFrames.store(false, std::memory_order_release);
    QOpenGLWidget::hideEvent(event);
}

NativeOpenGLWidget::Counters NativeOpenGLWidget::counters() const
{
    Counters c;
    c.handed = handedCount.load(std::memory_order_relaxed);
    c.uploaded = uploadedCount.load(std::memory_order_relaxed);
    c.drawn = drawnCount.load(std::memory_order_relaxed);
    return c;
}

int NativeOpenGLWidget::frameCapacity() const
{
    std::lock_guard<std::mutex> lock(frameMutex);
    return frameCapacity_;
}

void NativeOpenGLWidget::initializeGL()
{
    if (initialized)
        return;
    initializeOpenGLFunctions();
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Reparenting to another top-level window (full screen) replaces the context: the
    // resources go with the old one and the next initializeGL makes them again.
    contextConnection = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
                                &NativeOpenGLWidget::releaseGL, Qt::DirectConnection);

    vertexBuffer = new QOpenGLBuffer(QOpenGLBuffer::VertexBuffer);
    vertexBuffer->create();
    vertexBuffer->bind();
    vertexBuffer->allocate(kVertices, int(sizeof(kVertices)));

    program = OpenGLShaderProgramManager::instance()->acquire();
    if (program) {
        bindDrawState();
        yLocation = program->uniformLocation("tex_y");
        uLocation = program->uniformLocation("tex_u");
        vLocation = program->uniformLocation("tex_v");
    }

    yTexture = makeTexture();
    uTexture = makeTexture();
    vTexture = makeTexture();
    yTextureId = yTexture->textureId();
    uTextureId = uTexture->textureId();
    vTextureId = vTexture->textureId();
    textureWidth = 0;
    textureHeight = 0;
    uploadedGeneration = 0;
    initialized = true;
}

void NativeOpenGLWidget::resizeGL(int w, int h)
{
    if (w * h == 0)
        return;
    const qreal ratio = devicePixelRatioF();
    glViewport(0, 0, int(w * ratio), int(h * ratio));
}

void NativeOpenGLWidget::releaseGL()
{
    if (!initialized)
        return;
    makeCurrent();
    if (program) {
        OpenGLShaderProgramManager::instance()->release();
        program = nullptr;
    }
    destroyTexture(yTexture);
    destroyTexture(uTexture);
    destroyTexture(vTexture);
    if (vertexBuffer) {
        vertexBuffer->destroy();
        delete vertexBuffer;
        vertexBuffer = nullptr;
    }
    yTextureId = uTextureId = vTextureId = 0;
    yLocation = uLocation = vLocation = -1;
    textureWidth = textureHeight = 0;
    uploadedGeneration = 0;
    initialized = false;
    doneCurrent();
}

void NativeOpenGLWidget::bindDrawState()
{
    program->bind();
    vertexBuffer->bind();
    program->enableAttributeArray(0);
    program->enableAttributeArray(1);
    program->setAttributeBuffer(0, GL_FLOAT, 0, 2, 2 * sizeof(GLfloat));
    program->setAttributeBuffer(1, GL_FLOAT, 8 * sizeof(GLfloat), 2, 2 * sizeof(GLfloat));
}

// Caller holds frameMutex; frameBuffer is set.
void NativeOpenGLWidget::uploadPlanes()
{
    const int cw = chromaSize(frameWidth);
    const int ch = chromaSize(frameHeight);
    const uchar *planes[3] = {
        frameBuffer,
        frameBuffer + frameWidth * frameHeight,
        frameBuffer + frameWidth * frameHeight + cw * ch,
    };
    const unsigned ids[3] = {yTextureId, uTextureId, vTextureId};
    const int widths[3] = {frameWidth, cw, cw};
    const int heights[3] = {frameHeight, ch, ch};
    // Same size as the textures hold: rewrite their contents in place; otherwise specify
    // them anew.
    const bool sameSize = textureWidth == frameWidth && textureHeight == frameHeight;
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, ids[i]);
        if (sameSize)
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[i], heights[i], GL_RED, GL_UNSIGNED_BYTE, planes[i]);
        else
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RED, widths[i], heights[i], 0, GL_RED, GL_UNSIGNED_BYTE, planes[i]);
    }
    textureWidth = frameWidth;
    textureHeight = frameHeight;
    uploadedCount.fetch_add(1, std::memory_order_relaxed);
}

void NativeOpenGLWidget::paintGL()
{
    // A program that failed to build draws nothing: no upload, no draw.
    if (!initialized || !program)
        return;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        if (!frameBuffer)
            return;
        // Only a picture that arrived since the last upload is uploaded; a repaint without
        // one draws what the textures hold.
        if (frameGeneration != uploadedGeneration) {
            uploadPlanes();
            uploadedGeneration = frameGeneration;
        }
        bindDrawState();
        const unsigned ids[3] = {yTextureId, uTextureId, vTextureId};
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, ids[i]);
        }
        program->setUniformValue(yLocation, 0);
        program->setUniformValue(uLocation, 1);
        program->setUniformValue(vLocation, 2);
        glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        first = drawnCount.fetch_add(1, std::memory_order_relaxed) == 0;
    }
    // Outside the lock: receivers may read the widget back.
    if (first)
        emit firstPictureDrawn(textureWidth, textureHeight);
}
