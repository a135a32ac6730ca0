#include "halvex/core/IniHelper.h"

#include <QSettings>

IniHelper::IniHelper() = default;

IniHelper::~IniHelper() = default;

bool IniHelper::open(const QString &path)
{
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
    settings_->beginGroup(group);
    settings_->setValue(key, value);
    settings_->endGroup();
}

void IniHelper::sync()
{
    if (settings_)
        settings_->sync();
}
