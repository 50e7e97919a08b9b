// log_capture.h: a log file in memory for the tests that check what the
// engine writes to a domain's log, a log stream that refuses writes, and
// one that fails midway.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/types.h>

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

// An unbuffered stream that takes the first `budget` bytes written to it
// and fails every write after them, as a disk that fills up or a pipe
// whose reader goes away midway. text() is what it took.
class log_failing_after {
public:
    explicit log_failing_after(size_t budget) : budget_(budget)
    {
        stream_ = fopencookie(this, "w", {nullptr, write, nullptr, nullptr});
        if (stream_) std::setvbuf(stream_, nullptr, _IONBF, 0);
    }
    ~log_failing_after()
    {
        if (stream_) std::fclose(stream_);
    }
    log_failing_after(const log_failing_after&) = delete;
    log_failing_after& operator=(const log_failing_after&) = delete;
    FILE* stream() const { return stream_; }
    const std::string& text() const { return text_; }

private:
    static ssize_t write(void* cookie, const char* data, size_t size)
    {
        auto* self = static_cast<log_failing_after*>(cookie);
        const size_t taken = std::min(size, self->budget_ - self->text_.size());
        self->text_.append(data, taken);
        return taken == 0 && size != 0 ? -1 : ssize_t(taken);
    }

    size_t budget_;
    std::string text_;
    FILE* stream_ = nullptr;
};

}  // namespace bx::test
