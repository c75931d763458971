// Chief header of the world database.
#pragma once

#include "armory.hpp"
#include "launch.hpp"
#include "sgbd.hpp"
#include "sorting_vector.hpp"
#include "wopr_manager.hpp"
#include "world_budget.hpp"
