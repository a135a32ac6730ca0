// A fresh home and XDG folders per test, restored afterwards.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

// Gives every test its own temporary folder as HOME and XDG data and config homes; the folder
// lives as long as the fixture object.
class TempHomeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        // Records whether each variable was set, not only its value, so TearDown can tell unset
        // from empty.
        for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
            saved_.emplace_back(name, std::make_pair(qEnvironmentVariableIsSet(name), qgetenv(name)));
        qputenv("HOME", path("home").toUtf8());
        // The data home lies inside home and is not created, so tests can check the folders that
        // the program creates.
        qputenv("XDG_DATA_HOME", path("home/.local/share").toUtf8());
        qputenv("XDG_CONFIG_HOME", path("config").toUtf8());
        ASSERT_TRUE(QDir().mkpath(path("home")));
    }

    void TearDown() override
    {
        for (const auto &entry : saved_) {
            if (entry.second.first)
                qputenv(entry.first, entry.second.second);
            else
                qunsetenv(entry.first);
        }
    }

    // Absolute path below the test's temporary folder.
    QString path(const QString &relative) const { return tmp_.path() + QLatin1Char('/') + relative; }

    static bool writeFile(const QString &file, const QByteArray &content)
    {
        QFile f(file);
        // True only when the file opened and every byte was written; WriteOnly truncates an
        // existing file.
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }

    static QByteArray readFile(const QString &file)
    {
        QFile f(file);
        // An unreadable or missing file gives an empty array, just like an empty file.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Removed with its contents when the fixture is destroyed, after TearDown has run.
    QTemporaryDir tmp_;

private:
    std::vector<std::pair<const char *, std::pair<bool, QByteArray>>> saved_;
};
