// Helpers of the tests that run the download driver and halvex_sim as child processes:
// the files below a data folder, and the demo world with some cameras recording on a
// schedule of their own.
#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace dltest {

// The files below dir (in every sub-folder) whose names match pattern.
inline QStringList filesUnder(const QString &dir, const QString &pattern)
{
    QStringList out;
    QDirIterator it(dir, {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// Writes to path the fixture `demo` (the simulator's demo world) with `record` as the
// recording of each camera named in sns; false when either file cannot be opened.
inline bool writeDemoWithRecords(const QString &demo, const QString &path, const std::vector<const char *> &sns,
                                 const QJsonObject &record)
{
    QFile in(demo);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QJsonObject root = QJsonDocument::fromJson(in.readAll()).object();
    QJsonArray enterprises = root.value("enterprises").toArray();
    QJsonObject ent = enterprises[0].toObject();
    QJsonArray devices = ent.value("devices").toArray();
    for (int i = 0; i < devices.size(); ++i) {
        QJsonObject d = devices[i].toObject();
        for (const char *sn : sns)
            if (d.value("sn").toString() == QLatin1String(sn))
                d.insert("record", record);
        devices[i] = d;
    }
    ent.insert("devices", devices);
    enterprises[0] = ent;
    root.insert("enterprises", enterprises);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(QJsonDocument(root).toJson());
    return true;
}

}  // namespace dltest
