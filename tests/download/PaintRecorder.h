// A paint device that records what is drawn on it as text runs with their pen colours,
// so that a test can read back the words a delegate painted and in which colour.
#pragma once

#include <QColor>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QString>
#include <QTextItem>
#include <QVector>

#include <memory>

// One record per text item the engine is handed: its text, the painter's pen colour at that
// moment, and the point the engine received for it.
struct PaintedText {
    QString text;
    QColor color;
    QPointF at;
};

class PaintRecorder : public QPaintDevice {
public:
    // The recorder owns its engine through a raw pointer, created here and deleted in the
    // destructor; the Engine constructor ignores its argument.
    PaintRecorder(int width, int height) : width_(width), height_(height), engine_(new Engine(this)) {}
    ~PaintRecorder() override { delete engine_; }

    QPaintEngine *paintEngine() const override { return engine_; }
    const QVector<PaintedText> &texts() const { return engine_->texts; }
    QStringList words() const
    {
        QStringList out;
        for (const PaintedText &t : engine_->texts)
            out << t.text;
        return out;
    }
    // The colour of the first run that reads `text`; invalid when none does.
    QColor colorOf(const QString &text) const
    {
        for (const PaintedText &t : engine_->texts)
            if (t.text == text)
                return t.color;
        return {};
    }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth:
            return width_;
        case PdmHeight:
            return height_;
        case PdmWidthMM:
            // Millimetres follow from the fixed 96 dpi reported below: 25.4 mm per inch over 96
            // dots gives 254/960, so a width of 960 pixels reads as 254 mm.
            return width_ * 254 / 960;
        case PdmHeightMM:
            return height_ * 254 / 960;
        case PdmNumColors:
            return 0x7fffffff;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // The ratio is 1, so the scaled ratio is just the scale factor QPaintDevice defines.
            return int(devicePixelRatioFScale());
        }
        // Metrics not listed above read as 0.
        return 0;
    }

private:
    struct Engine : QPaintEngine {
        explicit Engine(PaintRecorder *) : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPath(const QPainterPath &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        // Reads the pen from the painter at draw time, so a run carries whatever colour the
        // delegate set before drawing that text.
        void drawTextItem(const QPointF &p, const QTextItem &item) override
        {
            texts.push_back({item.text(), painter()->pen().color(), p});
        }
        // A user-defined engine type, since this engine draws nothing and only records text.
        Type type() const override { return QPaintEngine::User; }
        QVector<PaintedText> texts;
    };

    int width_;
    int height_;
    Engine *engine_;
};
