#pragma once

#include <QString>

namespace qrl {

// Raises the soft limit on open descriptors to the hard one and returns how many
// of `asked` links fit in it at once (at least one), each holding
// `descriptorsPerLink`, beside those open now and a reserve for the report and
// the files read on the way. `notice` says so when fewer than asked fit.
int linksWithinDescriptorLimit(int asked, int descriptorsPerLink, QString &notice);

// Whether the process can open no further descriptor now: a failure to open one
// was the tool's limit, not the logger's fault.
bool descriptorsExhausted();

} // namespace qrl
