#include "halvex/core/IniHelper.h"

#include "halvex/core/os/PrivateFile.h"

#include <QFileInfo>
#include <QSettings>

IniHelper::IniHelper() = default;

IniHelper::~IniHelper() = default;

bool IniHelper::open(const QString &path, Access access)
{
    path_ = path;
    makePrivateOnWrite_ = false;
    if (access == Access::OwnerOnly) {
        if (QFileInfo::exists(path))
            os::ensurePrivateFile(path);
        else
            makePrivateOnWrite_ = true;
    }
    // Qt replaces the file through a temporary copy that takes the old file's mode.
    settings_ = std::make_unique<QSettings>(path, QSettings::IniFormat);
    return settings_ != nullptr;
}

QString IniHelper::value(const QString &key, const QString &defaultValue) const
{
    if (!settings_)
        return QString();
    return settings_->value(key, defaultValue).toString();
}

bool IniHelper::contains(const QString &key) const
{
    return settings_ && settings_->contains(key);
}

void IniHelper::setValue(const QString &group, const QString &key, const QVariant &value)
{
    if (!settings_)
        return;
    if (makePrivateOnWrite_) {
        // Qt may write from the event loop at any time after this call: the file must
        // already exist owner-only.
        os::ensurePrivateFile(path_);
        makePrivateOnWrite_ = false;
    }
    settings_->beginGroup(group);
    settings_->setValue(key, value);
    settings_->endGroup();
}

void IniHelper::sync()
{
    if (settings_)
        settings_->sync();
}
