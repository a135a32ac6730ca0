// Capturing what the code under test writes to the program log and to Qt's message log.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

// Makes a ring-buffer logger the default for the lifetime of the object; restores the
// previous default logger afterwards.
class LogCapture
{
public:
    LogCapture()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256))
    {
        auto logger = std::make_shared<spdlog::logger>("theme_test", sink_);
        logger->set_pattern("%l|%v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Lines as "level|message" ("info|...", "warning|...").
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (auto &line : sink_->last_formatted()) {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            out.push_back(text);
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Collects Qt's messages (qWarning and friends) while alive. One at a time.
class QtMessageCapture
{
public:
    QtMessageCapture() { previous_ = qInstallMessageHandler(&QtMessageCapture::handler); }
    ~QtMessageCapture()
    {
        qInstallMessageHandler(previous_);
        messages().clear();
    }
    QtMessageCapture(const QtMessageCapture &) = delete;
    QtMessageCapture &operator=(const QtMessageCapture &) = delete;

    const QStringList &all() const { return messages(); }
    bool contains(const QString &text) const
    {
        for (const QString &message : messages()) {
            if (message.contains(text))
                return true;
        }
        return false;
    }

private:
    static QStringList &messages()
    {
        static QStringList list;
        return list;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message) { messages().append(message); }

    QtMessageHandler previous_ = nullptr;
};
