// The engine keeps the open group's peer-session report; the type belongs to the peer session.
#pragma once

#include "app/peer/connection_report.h"
