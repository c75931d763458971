// Chief header of the server: start-up, connection slots, sessions, game
// commands, the user registry and the loader of the world's cities.
#pragma once

#include "connection_server.hpp"
#include "game_commands.hpp"
#include "population_loader.hpp"
#include "session.hpp"
#include "session_context.hpp"
#include "settings_env.hpp"
#include "socket_stream.hpp"
#include "tolmane.hpp"
#include "user_manager.hpp"
#include "world_file.hpp"
#include "world_saver.hpp"
