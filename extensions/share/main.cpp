// dovar-share: hands the files it is given to the running dovar-voice.
// Started without files there is no share request, so nothing happens.

#include "dovar/handoff/app_handoff.hpp"

int main(int argc, char** argv) {
    if (argc <= 1) return 0;
    return dovar::handoff::run_handoff(argc, argv);
}
