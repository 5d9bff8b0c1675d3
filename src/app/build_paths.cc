/*
 * Turns the QB_PATH_SOURCE_RESOURCES macro into a function other files can call.
 */
#include "app/build_paths.h"

const char* qb_source_resources() { return QB_PATH_SOURCE_RESOURCES; }
