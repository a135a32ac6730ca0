// The program's theme: one dark style sheet and the resource folder of its images.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

// GUI thread only.
class StyleManager
{
public:
    // The process-wide object, created on first use.
    static StyleManager &instance();

    // The theme id; always 0 (dark), the only theme there is. Message boxes apply their
    // dark look only when it is 0.
    int theme() const { return theme_; }
    // The resource folder of the theme's images (":/qss/dark/"); widgets prepend it to
    // their icon file names.
    QString imagePrefix() const { return imagePrefix_; }

    // Installs the dark style sheet as the application's style sheet and palette, and
    // keeps placeholder texts in kPlaceholderColor (see PlaceholderPalette). The argument
    // (the user's theme setting) is accepted but not used: there is one theme.
    void apply(int theme);

    static constexpr const char *kStyleSheetPath = ":/qss/dark.css";
    static constexpr const char *kImagePrefix = ":/qss/dark/";
    // Placeholder texts: dimmer than typed text (#FFFFFF) and labels (#BDBDBD).
    static constexpr const char *kPlaceholderColor = "#7A7B80";

private:
    StyleManager() = default;

    int theme_ = 0;
    QString imagePrefix_ = QString::fromLatin1(kImagePrefix);
    QPointer<QObject> placeholderPalette_; // child of the application, installed once
};
