// Chief header of the world database.
#pragma once

#include "sgbd.hpp"
