// Folders of the build tree that an unpackaged start, the tests and the benchmarks find their
// files in. Every target that links the service gets this header as a forced include: the paths
// are compiled into build_paths.cc alone, so every other compile line reads the same in every
// checkout and one shared compiler cache serves them all.
#pragma once

// The source tree's resources folder (templates, static files).
const char* qb_source_resources();
// The test fixtures folder and the build folder; defined only in test and benchmark binaries.
const char* qb_test_fixtures();
const char* qb_build_dir();

#define QB_SOURCE_RESOURCES qb_source_resources()
#define QB_TEST_FIXTURES qb_test_fixtures()
#define QB_BUILD_DIR qb_build_dir()
