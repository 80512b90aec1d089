// dovar-voice: the desktop program.

#include "dovar/shell/app_main.hpp"

int main(int argc, char** argv) { dovar::shell::app_main(argc, argv); }
