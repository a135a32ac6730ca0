// Turns the desktop session's polite stop requests (SIGTERM, SIGINT, SIGHUP) into a call
// on the GUI thread, so the program shuts down through its normal path.
#pragma once

#include <functional>

namespace os {

// Installs the handlers; `onTerminate` runs on the thread that owns the application
// object, through its event loop, with the signal number. Call once, after the
// application object exists.
void installTerminationHandler(std::function<void(int signal)> onTerminate);

} // namespace os
