#include "halvex/core/GuiThreadCall.h"

#include "halvex/core/ThreadHandOver.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>

namespace {

class CallEvent : public QEvent
{
public:
    static QEvent::Type callType()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    CallEvent(const QObject *guard, std::function<void()> fn)
        : QEvent(callType()), guarded_(guard != nullptr), guard_(const_cast<QObject *>(guard)), fn_(std::move(fn))
    {
    }

    // Also reached without delivery (Qt deletes the events still pending when the
    // application object goes): taken over first, on whichever thread deletes it.
    ~CallEvent() override { threadcheck::takeOver(this); }

    void run()
    {
        if (guarded_ && !guard_)
            return;
        if (fn_)
            fn_();
    }

private:
    const bool guarded_;
    QPointer<QObject> guard_;
    std::function<void()> fn_;
};

// The one receiver, living on the GUI thread. It is never destroyed: events may be
// posted to it until the process ends.
class CallReceiver : public QObject
{
public:
    bool event(QEvent *e) override
    {
        // Taken over before anything of it is read, its type included: the event was
        // made on the posting thread.
        threadcheck::takeOver(e);
        if (e->type() != CallEvent::callType())
            return QObject::event(e);
        static_cast<CallEvent *>(e)->run();
        return true;
    }
};

// Made on the GUI thread while the application object is constructed, so that the GUI
// thread (its event filters read every receiver) never reads an object another thread
// wrote without an order the checker sees. Threads that post start after that.
std::atomic<CallReceiver *> g_receiver{nullptr};

void makeReceiver()
{
    if (!g_receiver.load())
        g_receiver.store(new CallReceiver);
}
Q_COREAPP_STARTUP_FUNCTION(makeReceiver)

} // namespace

void postToGuiThread(std::function<void()> fn)
{
    postToGuiThread(nullptr, std::move(fn));
}

void postToGuiThread(const QObject *guard, std::function<void()> fn)
{
    // The receiver exists once an application object has been constructed.
    CallReceiver *target = g_receiver.load();
    if (!QCoreApplication::instance() || !target)
        return;
    auto *event = new CallEvent(guard, std::move(fn));
    // Everything the GUI thread will touch is written: the event (its function and guard).
    threadcheck::handOver(event);
    threadcheck::QtBookkeeping unchecked;
    QCoreApplication::postEvent(target, event);
}
