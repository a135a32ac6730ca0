// An spdlog sink that mirrors each formatted log line to Qt's message log.
#pragma once

#include <QDebug>
#include <QString>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

// Writes each line to qDebug() without quoting and without its line end, so the line
// shows once in a debugger's output window or on stderr. base_sink serialises calls
// through Mutex; use std::mutex when several threads log through one sink.
template <typename Mutex>
class qconsole_sink : public spdlog::sinks::base_sink<Mutex>
{
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        spdlog::memory_buf_t formatted;
        this->formatter_->format(msg, formatted);
        // Messages are UTF-8 by convention; trimming drops the CR LF the pattern adds.
        const QString line = QString::fromUtf8(formatted.data(), static_cast<int>(formatted.size())).trimmed();
        qDebug().noquote() << line;
    }

    // qDebug() hands every line on at once; there is nothing buffered here.
    void flush_() override {}
};

using qconsole_sink_mt = qconsole_sink<std::mutex>;
using qconsole_sink_st = qconsole_sink<spdlog::details::null_mutex>;
