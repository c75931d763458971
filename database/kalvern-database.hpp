// Chief header of the world database.
#pragma once

#include "database/armory.hpp"
#include "database/launch/launch.hpp"
#include "database/sgbd.hpp"
#include "database/sorting_vector.hpp"
#include "database/wopr_manager.hpp"
#include "database/world_budget.hpp"
