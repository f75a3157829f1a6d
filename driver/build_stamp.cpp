// The build stamp. This file belongs to the updater program, not to the library, and is
// compiled again whenever the library changes (see CMakeLists.txt). A build with
// SOURCE_DATE_EPOCH set gets that date and time instead, for reproducible builds.
#include "driver/updater.h"

extern const char g_buildDate[] = __DATE__;
extern const char g_buildTime[] = __TIME__;
// The build system's version of the programs (UPDATER_VERSION).
extern const char g_version[] = UPDATER_VERSION_TEXT;
