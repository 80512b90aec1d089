/*
 * Translates the failure kind of a cloud call into the app's error codes; only a refusal carries
 * its detail text along.
 */
#include "dovar/account/cloud_error.hpp"

namespace dovar::account {

AppError map_account_error(const CloudCallError& error) {
    switch (error.kind) {
        case CloudCallError::Kind::Unreachable:
            return app_error(ErrorCode::E_ACCOUNT_01);
        case CloudCallError::Kind::Unauthorized:
            return app_error(ErrorCode::E_ACCOUNT_04);
        case CloudCallError::Kind::DeviceBlocked:
            return app_error(ErrorCode::E_ACCOUNT_05);
        case CloudCallError::Kind::Refused:
            return app_error_with_detail(ErrorCode::E_ACCOUNT_06, error.detail);
        case CloudCallError::Kind::StrictOffline:
            return app_error(ErrorCode::E_NET_01);
    }
    // Reached only by a value outside the listed kinds, which is then reported like an unreachable
    // cloud.
    return app_error(ErrorCode::E_ACCOUNT_01);
}

}  // namespace dovar::account
