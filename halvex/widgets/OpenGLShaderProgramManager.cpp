/*
 * Keeps one lazily built shader program shared by every caller, with a use count, all under one
 * mutex. acquire builds the program from the stored sources on first use: it compiles both
 * shaders, binds the fixed attribute locations and links. Later calls only count the caller.
 * release drops a user and deletes the program when the count reaches zero. setShaderSources
 * therefore affects only the next build. A failed build returns nullptr and is logged once.
 */
#include "halvex/widgets/OpenGLShaderProgramManager.h"

#include <QMutexLocker>
#include <QOpenGLShaderProgram>

#include <spdlog/spdlog.h>

#include <memory>

namespace {

// Attribute locations bound before linking; the widgets' vertex layout relies on them.
constexpr int kVertexLocation = 0;
constexpr int kTextureLocation = 1;

// Passes the vertex position through unchanged and hands the texture coordinate on to the fragment
// shader.
const char kVertexShader[] = R"(
attribute vec4 vertexIn;
attribute vec2 textureIn;
varying vec2 textureOut;
void main(void)
{
    gl_Position = vertexIn;
    textureOut = textureIn;
}
)";

// BT.601 with full-range luma (no 16/255 offset) and chroma centred on 0.5.
const char kFragmentShader[] = R"(
#ifdef GL_ES
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
#endif
varying vec2 textureOut;
uniform sampler2D tex_y;
uniform sampler2D tex_u;
uniform sampler2D tex_v;
void main(void)
{
    float y = texture2D(tex_y, textureOut).r;
    float u = texture2D(tex_u, textureOut).r - 0.5;
    float v = texture2D(tex_v, textureOut).r - 0.5;
    gl_FragColor = vec4(y + 1.13983 * v,
                        y - 0.39465 * u - 0.58060 * v,
                        y + 2.03211 * u,
                        1.0);
}
)";

} // namespace

OpenGLShaderProgramManager *OpenGLShaderProgramManager::instance()
{
    // A function-local static, so it is constructed once, on first call. The shared_ptr deletes
    // the manager at process exit.
    static std::shared_ptr<OpenGLShaderProgramManager> manager(new OpenGLShaderProgramManager);
    return manager.get();
}

OpenGLShaderProgramManager::OpenGLShaderProgramManager()
    : vertexSource(kVertexShader), fragmentSource(kFragmentShader)
{
}

// The program is the GL share group's; at process exit its context is gone, so a program
// still held then is left to the driver.
OpenGLShaderProgramManager::~OpenGLShaderProgramManager() = default;

QByteArray OpenGLShaderProgramManager::vertexShaderSource()
{
    // These return the built-in constants, not the stored sources, so they stay the defaults after
    // setShaderSources.
    return QByteArray(kVertexShader);
}

QByteArray OpenGLShaderProgramManager::fragmentShaderSource()
{
    return QByteArray(kFragmentShader);
}

void OpenGLShaderProgramManager::setShaderSources(const QByteArray &vertex, const QByteArray &fragment)
{
    // An existing program is not touched. The new texts take effect only once the use count has
    // dropped to zero and acquire builds again.
    QMutexLocker lock(&mutex);
    vertexSource = vertex;
    fragmentSource = fragment;
}

int OpenGLShaderProgramManager::useCount() const
{
    QMutexLocker lock(&mutex);
    return useCount_;
}

QOpenGLShaderProgram *OpenGLShaderProgramManager::acquire()
{
    QMutexLocker lock(&mutex);
    // A built program is handed out regardless of any sources set since.
    if (program) {
        ++useCount_;
        return program;
    }
    // The unique_ptr deletes the half-built program on each failure path; only success releases it
    // below.
    auto candidate = std::make_unique<QOpenGLShaderProgram>();
    QString failure;
    if (!candidate->addShaderFromSourceCode(QOpenGLShader::Vertex, vertexSource))
        failure = QStringLiteral("vertex shader: ") + candidate->log();
    else if (!candidate->addShaderFromSourceCode(QOpenGLShader::Fragment, fragmentSource))
        failure = QStringLiteral("fragment shader: ") + candidate->log();
    else {
        // Bound before link, because attribute bindings only take effect when the program links.
        candidate->bindAttributeLocation("vertexIn", kVertexLocation);
        candidate->bindAttributeLocation("textureIn", kTextureLocation);
        if (!candidate->link())
            failure = QStringLiteral("link: ") + candidate->log();
    }
    if (!failure.isEmpty()) {
        // Repeated for every tile otherwise: the texts are fixed, so is the outcome.
        if (!failureLogged) {
            // Never reset, so a later failure, even with other sources, stays silent.
            failureLogged = true;
            spdlog::error("Shared shader program failed, tiles draw nothing: {}",
                          failure.trimmed().toStdString());
        }
        // The count is left as it was, so a failing caller must not call release.
        return nullptr;
    }
    // The manager now owns the raw program until destroyProgram deletes it.
    program = candidate.release();
    useCount_ = 1;
    spdlog::info("Created shared shader program");
    return program;
}

void OpenGLShaderProgramManager::release()
{
    QMutexLocker lock(&mutex);
    if (!program)
        return;
    // The counter never drops below zero here: reaching zero deletes the program and resets the
    // count.
    if (--useCount_ <= 0)
        destroyProgram();
}

void OpenGLShaderProgramManager::destroyProgram()
{
    // Unbinds the program in the current context before deleting it.
    program->release();
    delete program;
    program = nullptr;
    useCount_ = 0;
    spdlog::info("Destroy shared shader program");
}
