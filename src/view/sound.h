#pragma once

namespace qrl {

// The warning sound (link established) and the information sound (BEL).
// Both map to the desktop's beep; tests count calls through beepCount().
void playWarningSound();
void playInformationSound();
int beepCount();

} // namespace qrl
