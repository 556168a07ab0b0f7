// What storing one fetched page of relay envelopes did.
#pragma once

#include <string>
#include <vector>

namespace lumavine {

struct PageIngestResult {
    // Stored envelopes whose text the relay copy changed.
    int changed = 0;
    // Entries left out because they had no text message id, or a seq or storedAt that is present
    // but not a whole number (7, 7.0 and "7" are; 7.5, "seven", objects, lists and booleans are
    // not), or a seq that another message holds; the rest of the page and the cursor are stored
    // all the same.
    int skipped = 0;
    // Message ids, in page order, that had no row (or only a quarantined one) before the page and
    // are now stored, not quarantined.
    std::vector<std::string> added;
};

}  // namespace lumavine
