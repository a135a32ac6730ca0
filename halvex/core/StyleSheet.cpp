/*
 * Reads style-sheet files and installs them on the application, and builds per-widget sheets for
 * progress bars and sliders from sizes and colours.
 */
#include "halvex/core/StyleSheet.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QPalette>
#include <QRegularExpression>
#include <QTextStream>
#include <QWidget>
#include <QtDebug>

QString loadStyleSheet(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Failed to open qss file:" << path;
        return QString();
    }
    QTextStream stream(&file);
    // UTF-8 is only the fallback: with auto-detection on, a BOM in the file picks the encoding.
    stream.setCodec("UTF-8");
    stream.setAutoDetectUnicode(true);
    const QString text = stream.readAll();
    file.close();
    // Trimmed, so a file of only whitespace reads as empty and applyStyleSheet leaves everything
    // as it is.
    return text.trimmed();
}

void applyStyleSheet(const QString &path)
{
    const QString text = loadStyleSheet(path);
    if (text.isEmpty())
        return;

    // Also matches inside "background-color:", which is how the sheet names its base.
    static const QRegularExpression firstColor(QStringLiteral("color:\\s*#([0-9A-Fa-f]{6})"));
    const QRegularExpressionMatch match = firstColor.match(text);
    if (match.hasMatch())
        QApplication::setPalette(QPalette(QColor(QLatin1Char('#') + match.captured(1))));
    qApp->setStyleSheet(text);
}

QString setProgressBarStyle(QWidget *widget, int height, int radius, int fontPx, const QString &bgColor,
                            const QString &chunkColor, const QString &textColor)
{
    QString sheet;
    // Each arg fills the lowest placeholder still in the text. bgColor fills both %2, so the 1 px
    // border has the background's colour.
    sheet += QStringLiteral("QProgressBar{font:%1px;background:%2;max-height:%3px;border-radius:%4px;"
                            "text-align:center;border:1px solid %2;color:%5;}")
                 .arg(fontPx)
                 .arg(bgColor)
                 .arg(height)
                 .arg(radius)
                 .arg(textColor);
    // The placeholders are numbered out of order, but chunkColor still lands on %1 and radius on
    // %2.
    sheet += QStringLiteral("QProgressBar::chunk{border-radius:%2px;background-color:%1;}").arg(chunkColor).arg(radius);
    widget->setStyleSheet(sheet);
    return sheet;
}

QString setSliderStyle(QWidget *widget, int grooveSize, int handleSize, const QString &grooveColor,
                       const QString &fillColor, const QString &handleOuterColor,
                       const QString &handleInnerColor)
{
    // Integer halves. With g = 6 and h = 16: gHalf = 3, hHalf = 8, hQuarter = 4, so the handle
    // overhangs the groove by 4 px on each side. An odd h = 15 gives 7 and 3.
    const int g = grooveSize;
    const int h = handleSize;
    const int gHalf = g / 2;
    const int hHalf = h / 2;
    const int hQuarter = hHalf / 2;
    // The two-argument arg puts the inner colour on %1, filling up to 0.6 of the radius, and the
    // outer on %2 at 0.8.
    const QString handleBackground =
        QStringLiteral("background:qradialgradient(spread:pad,cx:0.5,cy:0.5,radius:0.5,fx:0.5,fy:0.5,"
                       "stop:0.6 %1,stop:0.8 %2);")
            .arg(handleInnerColor, handleOuterColor);

    QString sheet;
    // Twice the groove thickness, so the slider never gets thinner than that.
    sheet += QStringLiteral("QSlider::horizontal{min-height:%1px;}").arg(2 * g);
    sheet += QStringLiteral("QSlider::groove:horizontal{background:%1;height:%2px;border-radius:%3px;}")
                 .arg(grooveColor).arg(g).arg(gHalf);
    sheet += QStringLiteral("QSlider::add-page:horizontal{background:%1;height:%2px;border-radius:%3px;}")
                 .arg(grooveColor).arg(g).arg(gHalf);
    sheet += QStringLiteral("QSlider::sub-page:horizontal{background:%1;height:%2px;border-radius:%3px;}")
                 .arg(fillColor).arg(g).arg(gHalf);
    sheet += QStringLiteral("QSlider::handle:horizontal{width:%1px;margin-top:-%2px;margin-bottom:-%2px;"
                            "border-radius:%3px;")
                 .arg(h).arg(hQuarter).arg(hHalf)
             + handleBackground + QLatin1Char('}');
    sheet += QStringLiteral("QSlider::vertical{min-width:%1px;}").arg(2 * g);
    sheet += QStringLiteral("QSlider::groove:vertical{background:%1;width:%2px;border-radius:%3px;}")
                 .arg(grooveColor).arg(g).arg(gHalf);
    // Vertical sliders swap the pages: here the add-page gets the fill colour and the sub-page the
    // groove colour.
    sheet += QStringLiteral("QSlider::add-page:vertical{background:%1;width:%2px;border-radius:%3px;}")
                 .arg(fillColor).arg(g).arg(gHalf);
    sheet += QStringLiteral("QSlider::sub-page:vertical{background:%1;width:%2px;border-radius:%3px;}")
                 .arg(grooveColor).arg(g).arg(gHalf);
    // One pixel taller than wide: the vertical handle looks round that way.
    sheet += QStringLiteral("QSlider::handle:vertical{height:%1px;margin-left:-%2px;margin-right:-%2px;"
                            "border-radius:%3px;")
                 .arg(h + 1).arg(hQuarter).arg(hHalf)
             + handleBackground + QLatin1Char('}');
    // Replaces whatever sheet the widget had before.
    widget->setStyleSheet(sheet);
    return sheet;
}
