// dovar-quick-action: "Open With" for selected files; without any file the
// request is cancelled.

#include "dovar/handoff/app_handoff.hpp"

int main(int argc, char** argv) { return dovar::handoff::run_handoff(argc, argv); }
