// The steps of the chat engine that belong to pieces not built yet: the sending of voice clips.
// The engine calls each at the place where the piece's operation runs, so the roads that lead
// there (reconnect, a send) are complete and tested now; each step is named after the engine
// operation it stands for and goes away when that operation is built.
//
// The defaults do nothing: nothing queued. Tests derive from it to see which steps a road took,
// in which order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/envelope.h"
#include "app/core/group.h"

namespace lumavine {

class EngineSeams {
public:
    virtual ~EngineSeams() = default;

};

}  // namespace lumavine
