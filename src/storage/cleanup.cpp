/*
 * Turns a finished cleanup report into JSON text through the shared writer.
 */
#include "dovar/storage/cleanup.hpp"

#include "dovar/common/json_writer.hpp"

namespace dovar::storage {

std::string write_cleanup_report(const CleanupReport& report) { return json::to_json(report); }

}  // namespace dovar::storage
