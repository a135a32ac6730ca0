// The one I420-to-RGB shader program that every video tile draws with. Tiles share it
// through the application-wide shared OpenGL contexts (Qt::AA_ShareOpenGLContexts); it
// exists while at least one tile holds it.
#pragma once

#include <QByteArray>
#include <QMutex>

class QOpenGLShaderProgram;

class OpenGLShaderProgramManager
{
public:
    // The process-wide manager (thread-safe first construction).
    static OpenGLShaderProgramManager *instance();

    // The shared program, compiled and linked on first use in the current context, and
    // counts the caller as a user. Returns nullptr when the program does not compile or
    // link: the failure is logged the first time only and the caller is not counted (it
    // must then draw nothing and not call release). Call on the GUI thread with a
    // context of the shared group current.
    QOpenGLShaderProgram *acquire();
    // Drops one user; the last one destroys the program (in the current context).
    void release();

    // Number of callers that hold the program.
    int useCount() const;

    // The shader texts used by the next creation of the program (after every user has
    // released the current one). Defaults: vertexShaderSource(), fragmentShaderSource().
    void setShaderSources(const QByteArray &vertex, const QByteArray &fragment);
    static QByteArray vertexShaderSource();
    static QByteArray fragmentShaderSource();

    OpenGLShaderProgramManager(const OpenGLShaderProgramManager &) = delete;
    OpenGLShaderProgramManager &operator=(const OpenGLShaderProgramManager &) = delete;
    ~OpenGLShaderProgramManager();

private:
    OpenGLShaderProgramManager();
    // Unbinds and deletes the program. Caller holds mutex.
    void destroyProgram();

    mutable QMutex mutex;
    // guarded by mutex
    QOpenGLShaderProgram *program = nullptr;
    int useCount_ = 0;
    bool failureLogged = false;
    QByteArray vertexSource;
    QByteArray fragmentSource;
};
