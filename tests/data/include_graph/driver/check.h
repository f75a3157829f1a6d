// The check's header.
#pragma once

int Check();
