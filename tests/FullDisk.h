// A full disk for the length of a scope, without a device or privileges: the process's
// file size limit (RLIMIT_FSIZE) is lowered and SIGXFSZ ignored, so a write that would
// grow any file past `bytes` fails with EFBIG (a partial write first, as ENOSPC does).
// The limit is process-wide: keep the scope to the writes under test (a test whose
// output goes to a regular file may lose lines meanwhile).
#pragma once

#include <csignal>
#include <sys/resource.h>

class FullDisk
{
public:
    explicit FullDisk(rlim_t bytes)
    {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes < previous_.rlim_max ? bytes : previous_.rlim_max;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    // Whether the limit took effect.
    bool ok() const { return ok_; }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};
