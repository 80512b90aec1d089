// dovar-voice: the desktop program.

#include "dovar/shell/app_main.hpp"
#include "dovar/shell/frontend_assets.hpp"

int main(int argc, char** argv) { dovar::shell::app_main(argc, argv, dovar::shell::generated_frontend_assets()); }
