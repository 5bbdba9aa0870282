// Where the test program finds the hook it runs, its scratch folder and its
// fixtures. They live in one generated unit, so the other test units do not
// carry build-folder paths and compile the same in every checkout.
#pragma once

extern const char* const kelto_test_hook_bin;
extern const char* const kelto_test_scratch;
extern const char* const kelto_test_data;

#define KELTO_HOOK_BIN kelto_test_hook_bin
#define KELTO_TEST_SCRATCH kelto_test_scratch
#define KELTO_TEST_DATA kelto_test_data
