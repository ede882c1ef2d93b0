/*
 * Both sounds pass through one helper that counts, then beeps.
 */
#include "view/sound.h"

#include <QApplication>

namespace qrl {
namespace {
// Never reset, so compare readings taken before and after.
int g_beeps = 0;
void beep() {
  ++g_beeps;
  QApplication::beep();
}
} // namespace

void playWarningSound() { beep(); }
void playInformationSound() { beep(); }
int beepCount() { return g_beeps; }

} // namespace qrl
