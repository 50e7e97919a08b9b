// log.h: the one writer of a domain's log file, which every log line of
// compilation, belief reports, table generation and learning goes through.
//
// A writer wraps the domain's log stream (NULL: no log, every write is a
// successful no-op). Each write returns the writer's status: the first
// failed write (or flush) sets io as the thread's error code at once and is
// kept, and every later write is skipped and returns it again, so a caller
// may return at the failed write or test the status after a run of lines.
#ifndef BX_MODEL_LOG_H
#define BX_MODEL_LOG_H

#include "model/model.h"

#include <cstdarg>
#include <cstdio>

namespace bx::detail {

class log_writer {
public:
    explicit log_writer(FILE* stream) noexcept : stream_(stream) {}
    explicit log_writer(const _bx_domain_structure* domain) noexcept : stream_(domain->log_file) {}
    log_writer(const log_writer&) = delete;
    log_writer& operator=(const log_writer&) = delete;

    // A log is set.
    bool active() const noexcept { return stream_ != nullptr; }
    explicit operator bool() const noexcept { return active(); }
    // The stream, for the writers of other subsystems that take one.
    FILE* stream() const noexcept { return stream_; }
    // bx_error_none, or io after the first failure.
    bx_error_t status() const noexcept { return status_; }

    bx_error_t put(const char* text) noexcept
    {
        if (stream_ && !status_ && std::fputs(text, stream_) < 0) fail();
        return status_;
    }
    bx_error_t format(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)))
    {
        va_list arguments;
        va_start(arguments, format);
        vformat(format, arguments);
        va_end(arguments);
        return status_;
    }
    bx_error_t vformat(const char* format, va_list arguments) noexcept
    {
        if (stream_ && !status_ && std::vfprintf(stream_, format, arguments) < 0) fail();
        return status_;
    }
    // Flushes the stream: io on failure; on success the status (and, with
    // no failure, the thread's error code 0).
    bx_error_t flush() noexcept
    {
        if (stream_ && !status_ && std::fflush(stream_) != 0) fail();
        if (!status_) _bx_set_error(bx_error_none);
        return status_;
    }

    // The flush on a failure path: neither the status nor the thread's
    // error code changes, so the failure's own code stays.
    void flush_after_failure() noexcept
    {
        if (stream_) (void)std::fflush(stream_);
    }

private:
    void fail() noexcept { status_ = _bx_set_error(bx_error_io); }

    FILE* stream_;
    bx_error_t status_ = bx_error_none;
};

}  // namespace bx::detail

// One formatted write to the domain's log, for a line written on its own:
// 0 without a log file, io (set at once) when the write fails.
[[nodiscard]] bx_error_t _bx_domain_log(_bx_domain_structure* domain, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] bx_error_t _bx_domain_log_list(_bx_domain_structure* domain, const char* format,
                                             va_list arguments) noexcept;
// Flushes the domain's log file: 0 (set as the error code) without one or on
// success, io when the flush fails.
[[nodiscard]] bx_error_t _bx_domain_flush_log_file(_bx_domain_structure* domain) noexcept;

#endif  // BX_MODEL_LOG_H
