// A log sink that holds the thread logging a line with the armed text until released:
// the program logs each step of a login, so a test can stop one thread at a step and act
// meanwhile, with no sleep.
#pragma once

#include "tests/WaitScale.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

// One thread, the first to log a line containing the armed text, waits in the sink until
// released (or a scaled bound passes). Joins the default logger once and stays there (as
// LogCapture does); other threads log past it meanwhile, since it holds no lock while a
// thread waits in it. Call instance() early in a test, before it starts threads.
class PauseAtLine : public spdlog::sinks::sink
{
public:
    static PauseAtLine &instance()
    {
        static std::shared_ptr<PauseAtLine> sink = [] {
            auto s = std::make_shared<PauseAtLine>();
            spdlog::default_logger()->sinks().push_back(s);
            return s;
        }();
        return *sink;
    }
    void arm(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(m_);
        text_ = text;
        held_ = false;
        released_ = false;
    }
    // True once a thread is held.
    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(10000)), [this] { return held_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_);
        text_.clear();
        released_ = true;
        cv_.notify_all();
    }

    void log(const spdlog::details::log_msg &msg) override
    {
        std::unique_lock<std::mutex> lock(m_);
        if (text_.empty() || std::string(msg.payload.data(), msg.payload.size()).find(text_) == std::string::npos)
            return;
        text_.clear();  // one thread, once
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(10000)), [this] { return released_; });
    }
    void flush() override {}
    void set_pattern(const std::string &) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_;  // guarded by m_; empty: disarmed
    bool held_ = false;
    bool released_ = false;
};
