#pragma once
// How a cloud call failed, before it becomes the error the user sees.

#include <cstdint>
#include <string>

#include "dovar/common/error.hpp"

namespace dovar::account {

struct CloudCallError {
    enum class Kind : std::uint8_t {
        Unreachable,    // E-ACCOUNT-01
        Unauthorized,   // E-ACCOUNT-04
        DeviceBlocked,  // E-ACCOUNT-05
        Refused,        // E-ACCOUNT-06 with the detail
        StrictOffline,  // E-NET-01
    };
    Kind kind = Kind::Unreachable;
    bool wipe = false;   // DeviceBlocked: the cloud asks for the local sync state to go
    std::string detail;  // Refused: the cloud's reason

    static CloudCallError unreachable() { return {Kind::Unreachable, false, {}}; }
    static CloudCallError unauthorized() { return {Kind::Unauthorized, false, {}}; }
    static CloudCallError device_blocked(bool wipe) { return {Kind::DeviceBlocked, wipe, {}}; }
    static CloudCallError refused(std::string detail) { return {Kind::Refused, false, std::move(detail)}; }
    static CloudCallError strict_offline() { return {Kind::StrictOffline, false, {}}; }

    bool operator==(const CloudCallError&) const = default;
};

// The user-visible error; only Refused fills "{detail}".
AppError map_account_error(const CloudCallError& error);

}  // namespace dovar::account
