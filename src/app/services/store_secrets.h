// The secret side of the local store: the sealed secret vault and the session cache in front of
// it. The store opens it after its database and closes it before the database; whoever builds it
// gets the store, whose state rows hold the sealed vault.
#pragma once

#include <qcoro/qcorotask.h>

namespace lumavine {

class StoreSecrets {
public:
    virtual ~StoreSecrets() = default;
    // Opens (loads or creates) the vault; the store's database is already open.
    virtual QCoro::Task<void> open() = 0;
    // Ends the session cache, then the vault; work still queued fails with their closed errors.
    virtual void close() = 0;
};

}  // namespace lumavine
