#pragma once
// What the start-up learns of "settings.json" beyond the record
// `load_settings_file` answers: a damaged file is kept aside as
// "settings.json.defekt-<ms>" and yields what still reads of it; a file that
// cannot be read (or kept aside) stays as it is and the defaults serve the run.

#include <string_view>

#include "dovar/storage/settings.hpp"

namespace dovar::storage {

// The members of a damaged settings text that still read one by one (the
// installation id among them), the defaults for the rest.
Settings salvage_settings(std::string_view text);

// True after a start-up that could neither read nor keep aside the file:
// the start does not write it back and every save fails with "E-APP-02".
bool settings_file_kept();

}  // namespace dovar::storage
