#include "halvex/core/QtEnvironment.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QStringList>

void initQtEnvironment(bool desktopSettingsAware, bool qtWarnings)
{
    // Only the Windows OpenGL back end reads this; elsewhere it is inert.
    qputenv("QT_ANGLE_PLATFORM", "d3d11");
    QGuiApplication::setDesktopSettingsAware(desktopSettingsAware);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    if (!qtWarnings)
        QLoggingCategory::setFilterRules(QStringLiteral("*.critical=false\n*.warning=false"));
    // Every OpenGL widget (video windows) shares textures with the others.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Date and number fields (QDateEdit, QTimeEdit, spin boxes) take the default locale.
    QLocale::setDefault(programLocale());
}

QLocale programLocale()
{
    return QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
}

QFont loadFont(const QString &resourcePath, const QString &family)
{
    QFontDatabase database;
    if (database.families().contains(family))
        return QFont(family);

    const int id = QFontDatabase::addApplicationFont(resourcePath);
    if (id < 0) {
        qDebug().noquote() << QStringLiteral("load %1 error: addApplicationFont failed").arg(family);
        return QFont();
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        qDebug().noquote() << QStringLiteral("load %1 error: no font families found").arg(family);
        return QFont();
    }
    qDebug().noquote() << QStringLiteral("Font loaded: %1 (requested: %2)").arg(families.first(), family);
    return QFont(families.first());
}

void setApplicationFont(int pixelSize)
{
    const QString family = QStringLiteral("WenQuanYi Micro Hei");
    QFont font = loadFont(QStringLiteral(":/font/wqy-microhei.ttc"), family);
    if (font.family().isEmpty()) {
        qDebug() << "Failed to load font from resource, falling back to system font";
        font.setFamily(family);
    }
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferDefaultHinting);
    QApplication::setFont(font);
}

namespace {
// Asking whether accessibility is active creates the platform's bridge. Kept out of line:
// ThreadSanitizer names a stack frame after the call made from it into instrumented code,
// so the bridge's thread shows as created in startAccessibilityBridge only because this
// (instrumented) function sits between it and Qt.
__attribute__((noinline)) bool queryAccessibility()
{
    return QAccessible::isActive();
}
} // namespace

void startAccessibilityBridge()
{
    (void)queryAccessibility();
}
