// devsim boot's verdicts: what the user reads of a run that did not end well, and of one that
// did, what the device records against what the package carries.
#pragma once

#include <string>

#include "tools/devsim/boot_run.h"

namespace devboot {

// The verdict of a run that did not end well, from how it ended (its end line, or the power
// cut that took it); "" when it reached its end or stopped on purpose.
std::string Classify(const std::string& root, const std::string& package, const Run& run);
// After a run that reached its end: what the device records now, checked against what
// the package carries. Empty *failure when every kind of the package is current.
std::string DeviceNow(const std::string& root, const std::string& package, std::string* failure);
// ", signature good (key KEYID)" when the run's console says so, and "; waveform file NAME
// refused: it does not match its signature" (or "is not signed", "cannot be read") for each
// waveform file the run did not hand to the tool; or "".
std::string SignatureNote(const Run& run);

}  // namespace devboot
