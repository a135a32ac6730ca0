// The program's log: spdlog's default logger "rotating_logger", writing each line to a
// rotating "app.log" and mirroring it to Qt's debug output.
#pragma once

#include <QString>

#include <cstddef>

constexpr std::size_t kLogMaxFileSize = 16u * 1024u * 1024u; // bytes per file
constexpr std::size_t kLogMaxFiles = 10;                      // rotated files kept

// Builds the sinks and the logger, registers it and makes it spdlog's default logger,
// sets the line pattern (local time, CR LF line end) and starts a flush every 3 s.
// logDir is the folder of "app.log" (appDataPath() + "Log/" in the program); it is
// created with all its missing parents. Returns false when the log file could not be
// opened: the logger then mirrors to Qt's debug output only, and a Qt warning says so.
// Call before any other thread logs; calling it again replaces the logger.
bool setupLogging(const QString &logDir, std::size_t maxFileSize = kLogMaxFileSize,
                  std::size_t maxFiles = kLogMaxFiles);

// Stops the periodic flush, flushes and releases the logger and its file. Lines logged
// afterwards reach Qt's debug output only. Call after every other thread has stopped
// logging (the default logger is swapped without a lock).
void shutdownLogging();
