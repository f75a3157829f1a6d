// The check leans back on the sequence's header: the circle.
#include "driver/check.h"

#include "driver/api.h"

int Check() {
    return 0;
}
