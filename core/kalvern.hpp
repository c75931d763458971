// Chief header of the core: positions, game records, lists and the blast test.
#pragma once

#include "core/city_list.hpp"
#include "core/errors.hpp"
#include "core/fixed_text.hpp"
#include "core/impact.hpp"
#include "core/line_output.hpp"
#include "core/missile_list.hpp"
#include "core/positions.hpp"
#include "core/records.hpp"
