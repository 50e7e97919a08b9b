// log_capture.h: a log file in memory for the tests that check what the
// engine writes to a domain's log, and a log stream that refuses writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bx::test {

// A stream in memory; text() flushes it and returns what it holds.
class log_capture {
public:
    log_capture() : stream_(open_memstream(&buffer_, &length_)) {}
    ~log_capture()
    {
        if (stream_) std::fclose(stream_);
        std::free(buffer_);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    FILE* stream() const { return stream_; }
    std::string text()
    {
        std::fflush(stream_);
        return std::string(buffer_, length_);
    }

private:
    char* buffer_ = nullptr;
    size_t length_ = 0;
    FILE* stream_;
};

// A stream open for reading only: every write to it fails.
class failing_log {
public:
    failing_log() : stream_(std::fopen("/dev/null", "r")) {}
    ~failing_log()
    {
        if (stream_) std::fclose(stream_);
    }
    failing_log(const failing_log&) = delete;
    failing_log& operator=(const failing_log&) = delete;
    FILE* stream() const { return stream_; }

private:
    FILE* stream_;
};

}  // namespace bx::test
