#pragma once

// Everything a feature module needs from the engine core.
#include "engine/app.hpp"
#include "engine/assets.hpp"
#include "engine/commands.hpp"
#include "engine/entity.hpp"
#include "engine/events.hpp"
#include "engine/log.hpp"
#include "engine/plugins.hpp"
#include "engine/query.hpp"
#include "engine/schedule.hpp"
#include "engine/state.hpp"
#include "engine/system.hpp"
#include "engine/tasks.hpp"
#include "engine/time.hpp"
#include "engine/world.hpp"
