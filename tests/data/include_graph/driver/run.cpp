// Defines what api.h declares, so it is api.h's, and leans on the check.
#include "driver/api.h"
#include "driver/check.h"

int Run() {
    return Check();
}
