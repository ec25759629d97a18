// The clock the capture and the frame clock pace themselves by.
#pragma once

#include <cstdint>

namespace corvane {

// Monotonic time in nanoseconds and an absolute sleep; tests inject their own.
class TickSource {
public:
    virtual ~TickSource() = default;
    virtual std::int64_t now_ns() = 0;
    virtual void sleep_until_ns(std::int64_t deadline) = 0;
};
TickSource& tick_source_monotonic();

}  // namespace corvane
