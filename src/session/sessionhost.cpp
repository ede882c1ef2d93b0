/*
 * Defines the shared pointer sessions use, null until it is assigned.
 */
#include "session/sessionhost.h"

namespace qrl {
SessionHost *MainFrm = nullptr;
}
