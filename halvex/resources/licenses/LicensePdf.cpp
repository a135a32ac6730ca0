// Build-time tool: gathers the Debian copyright files of the packages the program links
// into one PDF, "Open Source Software Licenses.pdf", shipped beside the executable.
//
//   halvex_license_pdf OUTPUT.pdf [--title TEXT] [--doc-root DIR] PACKAGE...
//
// Each package's text is DIR/PACKAGE/copyright (DIR defaults to /usr/share/doc). Packages
// with the same text (the libraries of one source package) share one section, headed by
// the Debian source package and version when dpkg-query knows them. A missing copyright
// file is an error: the document must not silently leave a component out.
// Needs no display: run with QT_QPA_PLATFORM=offscreen.
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QPageSize>
#include <QPdfWriter>
#include <QProcess>
#include <QStringList>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdio>

namespace {

struct Section {
    QString text;
    QStringList packages;
    QString heading;
};

struct PackageInfo {
    QString version;
    QString source;
};

// Package -> version and source package, from one dpkg-query call; empty when dpkg-query
// is missing or does not know a package.
QHash<QString, PackageInfo> queryPackages(const QStringList &packages)
{
    QHash<QString, PackageInfo> out;
    QProcess dpkg;
    dpkg.start(QStringLiteral("dpkg-query"),
               QStringList{QStringLiteral("-W"), QStringLiteral("-f=${Package}\\t${Version}\\t${source:Package}\\n")} +
                   packages);
    if (!dpkg.waitForFinished(30000))
        return out;
    const QStringList lines = QString::fromUtf8(dpkg.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() == 3)
            out.insert(fields[0].section(QLatin1Char(':'), 0, 0), PackageInfo{fields[1], fields[2]});
    }
    return out;
}

int usage(const char *self)
{
    std::fprintf(stderr, "usage: %s OUTPUT.pdf [--title TEXT] [--doc-root DIR] PACKAGE...\n", self);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    if (args.isEmpty())
        return usage(argv[0]);
    const QString output = args.takeFirst();
    QString title = QStringLiteral("Open Source Software Licenses");
    QString docRoot = QStringLiteral("/usr/share/doc");
    QStringList packages;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if ((arg == QLatin1String("--title") || arg == QLatin1String("--doc-root")) && !args.isEmpty())
            (arg == QLatin1String("--title") ? title : docRoot) = args.takeFirst();
        else if (arg.startsWith(QLatin1String("--")))
            return usage(argv[0]);
        else if (!packages.contains(arg))
            packages << arg;
    }
    if (packages.isEmpty())
        return usage(argv[0]);

    // Sections in the order of the first package that brings each text.
    QList<Section> sections;
    for (const QString &package : packages) {
        QFile file(docRoot + QLatin1Char('/') + package + QStringLiteral("/copyright"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "%s: no copyright file for package %s (%s)\n", argv[0], qPrintable(package),
                         qPrintable(QFileInfo(file).filePath()));
            return 1;
        }
        const QString text = QString::fromUtf8(file.readAll()).trimmed();
        auto same = std::find_if(sections.begin(), sections.end(), [&](const Section &s) { return s.text == text; });
        if (same != sections.end())
            same->packages << package;
        else
            sections.append(Section{text, {package}, QString()});
    }
    const QHash<QString, PackageInfo> info = queryPackages(packages);
    for (Section &section : sections) {
        const PackageInfo first = info.value(section.packages.first());
        section.heading = first.source.isEmpty() ? section.packages.first()
                                                 : first.source + QLatin1Char(' ') + first.version;
    }

    QTextDocument doc;
    const QFont body = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Licence texts keep their column layout: a fixed-pitch face.
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    mono.setPointSizeF(7.5);
    doc.setDefaultFont(body);
    QTextOption wrapping = doc.defaultTextOption();
    wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc.setDefaultTextOption(wrapping);

    QTextCursor cursor(&doc);
    QTextCharFormat titleFormat;
    titleFormat.setFontPointSize(20);
    titleFormat.setFontWeight(QFont::Bold);
    QTextCharFormat headingFormat;
    headingFormat.setFontPointSize(13);
    headingFormat.setFontWeight(QFont::Bold);
    QTextCharFormat plain;
    plain.setFont(body);
    plain.setFontPointSize(10);
    QTextCharFormat listing;
    listing.setFont(mono);

    cursor.setCharFormat(titleFormat);
    cursor.insertText(title);
    QTextBlockFormat spaced;
    spaced.setTopMargin(12);
    cursor.insertBlock(spaced, plain);
    cursor.insertText(QStringLiteral(
        "This program uses the open source software listed below. For each component, the copyright "
        "notices and licence terms follow as its Debian package ships them."));
    QTextBlockFormat item;
    item.setIndent(1);
    for (const Section &section : sections) {
        cursor.insertBlock(item, plain);
        cursor.insertText(section.heading + QStringLiteral(" (") + section.packages.join(QStringLiteral(", ")) +
                          QLatin1Char(')'));
    }

    QTextBlockFormat newPage;
    newPage.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    QTextBlockFormat packageLine;
    packageLine.setBottomMargin(8);
    for (const Section &section : sections) {
        cursor.insertBlock(newPage, headingFormat);
        cursor.insertText(section.heading);
        cursor.insertBlock(packageLine, plain);
        cursor.insertText(QStringLiteral("Debian packages: ") + section.packages.join(QStringLiteral(", ")));
        const QStringList lines = section.text.split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            cursor.insertBlock(QTextBlockFormat(), listing);
            cursor.insertText(line);
        }
    }

    QPdfWriter writer(output);
    writer.setTitle(title);
    writer.setCreator(QStringLiteral("halvex_license_pdf"));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
    writer.setResolution(300);
    doc.print(&writer);
    if (!QFileInfo(output).isFile() || QFileInfo(output).size() == 0) {
        std::fprintf(stderr, "%s: %s was not written\n", argv[0], qPrintable(output));
        return 1;
    }
    std::printf("%s: %d sections from %d packages\n", qPrintable(output), int(sections.size()), int(packages.size()));
    return 0;
}
