#pragma once
// Paths into the clone and its build folder that a test program reads at run
// time. Each program's values come from one small generated source; the
// macros naming them expand to a call, so no other compiled file carries the
// clone's folder and the compile cache serves every clone alike.
extern "C" const char* dovar_test_path(const char* name) noexcept;
