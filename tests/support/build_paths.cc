/*
 * Returns two path macros as C strings through plain functions.
 */
#include "app/build_paths.h"

const char* qb_test_fixtures() { return QB_PATH_TEST_FIXTURES; }
const char* qb_build_dir() { return QB_PATH_BUILD_DIR; }
