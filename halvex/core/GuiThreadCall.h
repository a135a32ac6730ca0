// Runs a function on the GUI thread (the application object's thread), posted from any
// thread, in a way ThreadSanitizer sees.
//
// A queued functor (QMetaObject::invokeMethod or QTimer::singleShot with a lambda, posted
// from a worker) is built by our code on the worker and read and freed by our code on the
// GUI thread, and Qt orders the two only through its uninstrumented post-event lock: the
// checker reports a race whenever the GUI thread was already awake to take the call. This
// helper carries the function in an event of our own whose hand-over is announced to the
// checker (see ThreadHandOver.h), so worker-to-GUI calls use it instead.
#pragma once

#include <functional>

class QObject;

// Runs fn from the GUI thread's event loop, in post order with other calls made through
// this helper. Without an application object the function is dropped unrun. When the
// guard is given, fn runs only if the guard still exists then; the guard's own thread is
// not consulted. A call still pending when the application object goes is destroyed
// unrun.
void postToGuiThread(std::function<void()> fn);
void postToGuiThread(const QObject *guard, std::function<void()> fn);
