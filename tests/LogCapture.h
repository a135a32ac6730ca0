// The program's log lines as tests read them ("[level] text\n"). The sink joins the
// default logger once, on first use, and never leaves it: threads of the engine log at
// any time, and a sink taken out of the logger while one of them writes to it would be
// used after it went. Call instance() early in a test, before it starts threads.
#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LogCapture : public spdlog::sinks::base_sink<std::mutex>
{
public:
    static LogCapture &instance()
    {
        static std::shared_ptr<LogCapture> sink = [] {
            auto s = std::make_shared<LogCapture>();
            s->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%l] %v"));
            spdlog::default_logger()->sinks().push_back(s);
            return s;
        }();
        return *sink;
    }

    // Starts keeping lines (the ones kept before are dropped).
    void start()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        on_ = true;
    }
    // The lines kept since start; keeping goes on until stop.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        on_ = false;
        return std::move(lines_);
    }
    // The lines one call logs (and whatever other threads log meanwhile).
    static std::vector<std::string> during(const std::function<void()> &call)
    {
        LogCapture &capture = instance();
        capture.start();
        call();
        return capture.stop();
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        if (!on_)
            return;
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        lines_.emplace_back(text.data(), text.size());
    }
    void flush_() override {}

private:
    bool on_ = false;  // guarded by mutex_
    std::vector<std::string> lines_;
};
