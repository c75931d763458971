// Chief header of the core: positions, game records, lists and the blast test.
#pragma once

#include "city_list.hpp"
#include "errors.hpp"
#include "fixed_text.hpp"
#include "impact.hpp"
#include "line_output.hpp"
#include "missile_list.hpp"
#include "positions.hpp"
#include "records.hpp"
