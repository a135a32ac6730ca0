#include "halvex/core/Logging.h"

#include "halvex/core/QConsoleSink.h"
#include "halvex/core/os/PrivateFile.h"

#include <QtGlobal>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>

namespace {
const char kLoggerName[] = "rotating_logger";
const char kPattern[] = "[%Y-%m-%d %H:%M:%S.%e] [%^%L%$] [thread-%t] %v";
const char kEol[] = "\r\n";
constexpr std::chrono::seconds kFlushPeriod{3};

std::unique_ptr<spdlog::formatter> makeFormatter()
{
    return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local,
                                                       kEol);
}
} // namespace

bool setupLogging(const QString &logDir, std::size_t maxFileSize, std::size_t maxFiles)
{
    // The log is the first thing the program creates, so on a fresh machine the whole
    // data folder chain starts here. The log names the enterprise, the account and the
    // user: its folder and files are owner-only.
    os::makePrivatePath(logDir);

    auto consoleSink = std::make_shared<qconsole_sink_mt>();
    consoleSink->set_level(spdlog::level::debug);

    // The local 8-bit encoding of file names is UTF-8 on Linux.
    QString dir = logDir;
    if (!dir.isEmpty() && !dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    const std::string fileName = (dir + QStringLiteral("app.log")).toUtf8().toStdString();

    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> fileSink;
    QString openError;
    // Every file the sink opens (the first, and each new one after a rotation; rotated
    // files keep their mode through the rename) exists owner-only before it is opened.
    spdlog::file_event_handlers events;
    events.before_open = [](const spdlog::filename_t &name) {
        os::ensurePrivateFile(QString::fromUtf8(name.c_str()));
    };
    try {
        fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(fileName, maxFileSize,
                                                                          maxFiles, false, events);
        fileSink->set_level(spdlog::level::debug);
    } catch (const spdlog::spdlog_ex &e) {
        // The program still runs without its file; the Qt mirror keeps the lines visible.
        openError = QString::fromUtf8(e.what());
    }

    auto distSink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    distSink->add_sink(consoleSink);
    if (fileSink)
        distSink->add_sink(fileSink);

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, distSink);
    logger->set_level(spdlog::level::debug);
    logger->set_formatter(makeFormatter());

    spdlog::drop(kLoggerName);
    spdlog::register_logger(logger);
    spdlog::set_default_logger(logger);
    spdlog::flush_every(kFlushPeriod);

    if (!fileSink) {
        qWarning().noquote() << QStringLiteral("Log file %1 cannot be opened (%2); logging to the debug output only")
                                    .arg(QString::fromUtf8(fileName.c_str()), openError);
        return false;
    }
    return true;
}

void shutdownLogging()
{
    // A zero period replaces the flusher with an idle one and joins the old thread.
    spdlog::flush_every(std::chrono::seconds::zero());
    if (auto logger = spdlog::get(kLoggerName))
        logger->flush();

    // Late lines (static destructors) must not hit a null default logger; they go to the
    // Qt mirror only, and the file is closed once the old logger is gone.
    auto fallback = std::make_shared<spdlog::logger>("", std::make_shared<qconsole_sink_mt>());
    fallback->set_level(spdlog::level::debug);
    fallback->set_formatter(makeFormatter());
    spdlog::set_default_logger(fallback);
    spdlog::drop(kLoggerName);
}
