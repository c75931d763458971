#include "launch_steps.hpp"

namespace Kalvern::Database::Launch_Steps {

bool Fire_Fast(Wopr_Manager&, Launcher&) {
  return false;
}

}  // namespace Kalvern::Database::Launch_Steps
