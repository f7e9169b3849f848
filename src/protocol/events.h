#pragma once
// Every event record with its constructor.

#include "protocol/catalog_events.h"
#include "protocol/event.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"
