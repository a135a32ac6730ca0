// Pictures in the media library's I420 packing, the colours the renderer should make of
// them, and a capture of the program log.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

struct Yuv
{
    int y, u, v;
};

// Y (w x h), then U and V of (w + 1) / 2 x (h + 1) / 2 each.
inline std::vector<uchar> uniformPicture(int w, int h, Yuv c)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uchar> data(size_t(w * h + 2 * cw * ch));
    std::fill(data.begin(), data.begin() + w * h, uchar(c.y));
    std::fill(data.begin() + w * h, data.begin() + w * h + cw * ch, uchar(c.u));
    std::fill(data.begin() + w * h + cw * ch, data.end(), uchar(c.v));
    return data;
}

// Four quadrants (even sizes): top-left, top-right, bottom-left, bottom-right.
inline std::vector<uchar> quadrantPicture(int w, int h, const Yuv (&q)[4])
{
    const int cw = w / 2, ch = h / 2;
    std::vector<uchar> data(size_t(w * h + 2 * cw * ch));
    auto quadrant = [&](int x, int y, int pw, int ph) { return (y >= ph / 2 ? 2 : 0) + (x >= pw / 2 ? 1 : 0); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            data[size_t(y * w + x)] = uchar(q[quadrant(x, y, w, h)].y);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            data[size_t(w * h + y * cw + x)] = uchar(q[quadrant(x, y, cw, ch)].u);
            data[size_t(w * h + cw * ch + y * cw + x)] = uchar(q[quadrant(x, y, cw, ch)].v);
        }
    return data;
}

// BT.601 with full-range luma and chroma centred on 0.5, clamped as the pipeline does.
inline QColor expectedRgb(Yuv c)
{
    const double y = c.y / 255.0, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
    auto channel = [](double value) { return int(std::lround(std::clamp(value, 0.0, 1.0) * 255.0)); };
    return QColor(channel(y + 1.13983 * v), channel(y - 0.39465 * u - 0.58060 * v), channel(y + 2.03211 * u));
}

inline bool near(const QColor &a, const QColor &b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

inline std::string describe(const QColor &c)
{
    return "(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue()) + ")";
}

// Makes a ring-buffer logger the default while alive; restores the previous one after.
class LogCapture
{
public:
    LogCapture()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256))
    {
        auto logger = std::make_shared<spdlog::logger>("widgets_test", sink_);
        logger->set_pattern("%l|%v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Lines as "level|message".
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (auto line : sink_->last_formatted()) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            out.push_back(line);
        }
        return out;
    }
    int count(const std::string &line) const
    {
        const auto all = lines();
        return int(std::count(all.begin(), all.end(), line));
    }
    int countContaining(const std::string &text) const
    {
        int n = 0;
        for (const auto &line : lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};
