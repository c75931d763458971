// Chief header of the server: start-up, connection slots, sessions, game
// commands, the user registry and the loader of the world's cities.
#pragma once

#include "encoding/socket_stream.hpp"
#include "server/accounts/user_manager.hpp"
#include "server/admission/connection_server.hpp"
#include "server/game_commands.hpp"
#include "server/population_loader.hpp"
#include "server/saving/world_file.hpp"
#include "server/saving/world_saver.hpp"
#include "server/session.hpp"
#include "server/session_context.hpp"
#include "server/settings_env.hpp"
#include "server/tolmane.hpp"
