#pragma once
// Sets the process's time zone through TZ for a scope and restores the one before.

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace dovar::test_support {

class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* tz) {
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZoneScope() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace dovar::test_support
