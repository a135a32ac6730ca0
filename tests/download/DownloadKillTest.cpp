// A download killed with SIGKILL, mid-download (link slowed) and mid-conversion, is
// listed after a restart and, resumed, ends as the same MP4 as an uninterrupted
// download: every video packet equal, under the MP4's name, the only file in the video
// folder. Nothing of the killed run is left behind; a killed conversion leaves no file
// under the MP4's name, and deleting the task afterwards leaves nothing of it at all. The
// platform and device simulator and the driver run as child processes.
#include "tests/download/ChildProcess.h"
#include "tests/download/DownloadTestSupport.h"
#include "tests/download/DriverTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string control(int port, const std::string &line)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
        const std::string l = line + "\n";
        (void)::write(fd, l.data(), l.size());
        char buf[256];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n > 0)
                answer.assign(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

class DownloadKillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // The demo world, with HVX2001 recording short, small files all day.
        const QString fixture = dir_.filePath("fixture.json");
        ASSERT_TRUE(dltest::writeDemoWithRecords(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"), fixture, {"HVX2001"},
                                                 QJsonObject{{"schedule", QJsonArray{QJsonArray{"00:00:00", "23:59:50"}}},
                                                             {"fileSec", 10},
                                                             {"width", 320},
                                                             {"height", 192},
                                                             {"fps", 25}}));
        const std::string ports = dir_.filePath("ports").toStdString();
        const std::string ca = dir_.filePath("ca.pem").toStdString();
        ASSERT_TRUE(sim_.start({HALVEX_SIM_BIN, "--fixture", fixture.toStdString(), "--platform-port", "0",
                                "--device-port", "0", "--device-control-port", "0", "--port-file", ports, "--ca-out",
                                ca}));
        for (int i = 0; i < halvextest::scaledMs(300) && !QFile::exists(QString::fromStdString(ports)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(ports);
        int devicePort = 0;
        ASSERT_TRUE(in >> platformPort_ >> devicePort >> controlPort_);
        system_ = dir_.filePath("system.ini").toStdString();
        std::ofstream ini(system_);
        ini << "[platform]\nurl=https://127.0.0.1:" << platformPort_ << "\ncaFile=" << ca
            << "\n[download]\nplaybackModeMinSec=5\ndiffSec=0\ntimeout=10\n";
    }

    enum Action { Create, Resume, Delete };
    std::vector<std::string> driver(const QString &data, Action action, int killAt = -1) const
    {
        std::vector<std::string> args{DOWNLOAD_DRIVER_BIN, "--data", data.toStdString(), "--system", system_,
                                      "--store", "s-201", "--camera", "d-2001"};
        if (action == Create) {
            args.insert(args.end(), {"--create", from_.toString("yyyy-MM-dd HH:mm:ss").toStdString(),
                                     to_.toString("yyyy-MM-dd HH:mm:ss").toStdString()});
        } else {
            args.push_back(action == Resume ? "--resume" : "--delete");
        }
        if (killAt >= 0)
            args.insert(args.end(), {"--kill-at", std::to_string(killAt)});
        return args;
    }

    // The one MP4 of a data folder and its work pieces.
    QStringList mp4s(const QString &data) const { return dltest::filesUnder(data + "/Corvane/Halvex/LocalVideo", "*.mp4"); }
    QStringList pieces(const QString &data) const { return dltest::filesUnder(data + "/Corvane/Halvex/Account", "*.hmv"); }
    // Every file below the video folder, hidden ones included.
    QStringList videoFolderFiles(const QString &data) const
    {
        QStringList out;
        QDirIterator it(data + "/Corvane/Halvex/LocalVideo", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        return out;
    }
    // The work folders of the account's downloads (device and time-stamp folders).
    QStringList workFolders(const QString &data) const
    {
        QStringList out;
        QDirIterator it(data + "/Corvane/Halvex/Account/demo/admin/Download", QDir::Dirs | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        return out;
    }

    QTemporaryDir dir_;
    dltest::ChildProcess sim_;
    int platformPort_ = 0;
    int controlPort_ = 0;
    std::string system_;
    const QDateTime from_ = dltest::at(12, 0, 3);
    const QDateTime to_ = dltest::at(12, 0, 58);  // six files of 10 s
};

TEST_F(DownloadKillTest, KilledDownloadsResumeToTheSameMp4)
{
    // The uninterrupted reference.
    const QString ref = dir_.filePath("ref");
    {
        dltest::ChildProcess run;
        ASSERT_TRUE(run.start(driver(ref, Create)));
        ASSERT_EQ(run.wait(90000), 0) << run.output();
    }
    ASSERT_EQ(mp4s(ref).size(), 1);
    const dltest::Mp4Info expected = dltest::readMp4(mp4s(ref)[0].toStdString(), true);
    ASSERT_GT(expected.videoPackets, 1000);

    const QString finalName = QFileInfo(mp4s(ref)[0]).fileName();

    struct Case {
        const char *name;
        int slowBytesPerSec;
        // The driver kills itself at this progress (the conversion stage above 89, with
        // a partial MP4 on disk), or -1: the test kills it at killValue.
        int driverKillsAt;
        int killValue;
        Action after;         // what the next run does with the listed task
    } cases[] = {
        {"mid-download", 40000, -1, 20, Resume},
        {"mid-conversion", 0, 90, 90, Resume},
        {"mid-conversion, then deleted", 0, 90, 90, Delete},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString data = dir_.filePath(c.name);
        control(controlPort_, "slow HVX2001 " + std::to_string(c.slowBytesPerSec));
        {
            dltest::ChildProcess run;
            ASSERT_TRUE(run.start(driver(data, Create, c.driverKillsAt)));
            const char *mark = c.driverKillsAt >= 0 ? "killed " : "progress ";
            ASSERT_TRUE(run.waitValue(mark, [&](int v) { return v >= c.killValue; }, 60000)) << run.output();
            if (c.driverKillsAt >= 0) {
                EXPECT_EQ(run.wait(10000), -1);  // killed by its signal
            }
            run.kill();
        }
        control(controlPort_, "slow HVX2001 0");
        // Whatever the kill interrupted, nothing broken carries the MP4's name.
        EXPECT_TRUE(mp4s(data).isEmpty()) << mp4s(data).join(' ').toStdString();
        // Listed after the restart, and resumed or deleted.
        {
            dltest::ChildProcess run;
            ASSERT_TRUE(run.start(driver(data, c.after)));
            ASSERT_EQ(run.wait(90000), 0) << run.output();
        }
        if (c.after == Delete) {
            EXPECT_TRUE(videoFolderFiles(data).isEmpty()) << videoFolderFiles(data).join(' ').toStdString();
            EXPECT_TRUE(pieces(data).isEmpty()) << pieces(data).join(' ').toStdString();
            EXPECT_TRUE(workFolders(data).isEmpty()) << workFolders(data).join(' ').toStdString();
            continue;
        }
        const QStringList files = videoFolderFiles(data);
        ASSERT_EQ(files.size(), 1) << files.join(' ').toStdString();
        EXPECT_EQ(QFileInfo(files[0]).fileName(), finalName);
        const dltest::Mp4Info got = dltest::readMp4(files[0].toStdString(), true);
        EXPECT_EQ(got.videoPackets, expected.videoPackets);
        EXPECT_TRUE(got.videoPayloads == expected.videoPayloads);
        // Only the resumed run's pieces remain, in one work folder.
        const QStringList left = pieces(data);
        EXPECT_EQ(left.size(), pieces(ref).size()) << left.join(' ').toStdString();
        QSet<QString> folders;
        for (const QString &p : left)
            folders.insert(QFileInfo(p).path());
        EXPECT_EQ(folders.size(), 1);
    }
}

}  // namespace
