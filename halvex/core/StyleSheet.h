// Loading and installing style sheets, and the two style-sheet builders the windows
// share. GUI thread only.
#pragma once

#include <QString>

class QWidget;

// The whole text of the file at `path` (Unicode encoding detected from its BOM, UTF-8
// otherwise), trimmed. Empty when the file cannot be opened; the reason goes to Qt's
// warning log ("Failed to open qss file:" and the path), not to the log file.
QString loadStyleSheet(const QString &path);

// Installs the sheet at `path` as the application's style sheet. The application palette
// is first derived from the sheet's first "color: #RRGGBB" (as QPalette's button colour),
// so that unstyled surfaces match the sheet. An unreadable or empty sheet changes nothing.
void applyStyleSheet(const QString &path);

// Gives `widget` a progress-bar style: `height` and `radius` in px, the font `fontPx`
// px, colours as style-sheet colour texts. Returns the sheet it applied.
QString setProgressBarStyle(QWidget *widget, int height, int radius, int fontPx, const QString &bgColor,
                            const QString &chunkColor, const QString &textColor);

// Gives `widget` (a QSlider) a groove `grooveSize` px thick and a round handle
// `handleSize` px wide, for both orientations. The fill colour is on the part before the
// handle: the sub-page of a horizontal slider, the add-page of a vertical one. Returns
// the sheet it applied.
QString setSliderStyle(QWidget *widget, int grooveSize, int handleSize, const QString &grooveColor,
                       const QString &fillColor, const QString &handleOuterColor,
                       const QString &handleInnerColor);
