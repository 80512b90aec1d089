// dovar-voice: the desktop program.

#include "dovar/shell/app_main.hpp"
#include "dovar/shell/frontend_assets.hpp"

#ifdef DOVAR_UBSAN_SUPPRESSIONS
// The sanitizer build runs with the suppressions its checks run with.
extern "C" const char* __ubsan_default_options() { return "suppressions=" DOVAR_UBSAN_SUPPRESSIONS; }
#endif

int main(int argc, char** argv) { dovar::shell::app_main(argc, argv, dovar::shell::generated_frontend_assets()); }
