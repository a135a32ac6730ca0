// A thin owner of one QSettings object in INI format.
#pragma once

#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

// Not thread-safe: open, value, setValue and sync belong to one thread (the GUI thread
// in the program). Subclasses copy what other threads need into fields of their own.
class IniHelper
{
public:
    IniHelper();
    virtual ~IniHelper();

    IniHelper(const IniHelper &) = delete;
    IniHelper &operator=(const IniHelper &) = delete;

    enum class Access {
        Shared,     // the file gets the usual permissions (system.ini beside the program)
        OwnerOnly,  // the file is kept 0600 (settings in the per-user data folder)
    };

    // Replaces the settings object with one on path (INI format). A missing file reads
    // as empty and is not created until something is written. With OwnerOnly an existing
    // file is tightened to 0600 at once, and a missing one is created 0600 (empty) before
    // the first value is stored, so Qt's later writes keep that mode. Always true.
    bool open(const QString &path, Access access = Access::Shared);

    // The stored text of key ("group/key"), or defaultValue when the key is absent; the
    // empty text when nothing was opened.
    QString value(const QString &key, const QString &defaultValue = QString()) const;

    // Whether key ("group/key") is present; false when nothing was opened.
    bool contains(const QString &key) const;

    // Stores value under group/key; Qt writes the file on the next sync (at the latest
    // when the settings object goes away). Does nothing when nothing was opened.
    void setValue(const QString &group, const QString &key, const QVariant &value);

    // Writes pending changes to the file now. Does nothing when nothing was opened.
    void sync();

private:
    std::unique_ptr<QSettings> settings_;
    QString path_;
    bool makePrivateOnWrite_ = false;
};
