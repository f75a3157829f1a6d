// The package file as the check and the run open it.
#pragma once

#include <cstdio>

// The package stream, opened read-only (the run never writes to the package, which may lie
// on a write-protected card): with a small buffer when it has a descriptor (its blocks are read
// by position), else with a buffer of one main-file-system chunk; nullptr when it cannot be
// opened, and for a folder, which opens for reading but holds no package.
FILE* OpenPackage(const char* updateFile);
