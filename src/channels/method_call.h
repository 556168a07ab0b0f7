// MethodCall: one call on a method channel, a method name and exactly one argument value (null
// when the caller passes none).
#pragma once

#include <string>

#include "channels/channel_value.h"

namespace lumavine {

struct MethodCall {
    std::string method;
    ChannelValue arguments;
};

}  // namespace lumavine
