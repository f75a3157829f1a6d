// The sequence's header: what the run calls.
#pragma once

int Run();
