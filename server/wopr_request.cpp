/*
 * Reads a WOPR_CREATE body in wire order, adding up its cost as the world budget counts it;
 * missiles past the room are skipped, not stored, so reading still ends after the tail.
 */
#include "server/wopr_request.hpp"

#include "database/world_budget.hpp"
#include "encoding/record_encoding.hpp"

namespace Kalvern::Tolmane {

Wopr_Create_Request Read_Wopr_Create(Byte_Source& in, std::uint64_t room) {
  Wopr_Create_Request request;
  Wopr_Type& wopr = request.Wopr;
  Read_Head(in, wopr);
  Skip_Nations(in);
  std::uint64_t cost = Database::Wopr_Bytes;
  request.Within_Room = cost <= room;
  for (Weapon_Manager* list : {&wopr.Missiles, &wopr.Extra_Missiles}) {
    const std::uint32_t count = Read_List_Count(in, Max_Missile_Count, "missile");
    cost += count * Database::Missile_Bytes;
    // Once false it stays false: with room of Wopr_Bytes plus 5 Missile_Bytes, lists of 3 then 4
    // keep the first and skip the second.
    request.Within_Room = request.Within_Room && cost <= room;
    if (request.Within_Room) {
      Read_Elements(in, *list, count);
    } else {
      // Skipping keeps the stream lined up for the next list and the tail.
      Skip(in, count * Encoded_Missile_Size);
    }
  }
  Read_Tail(in, wopr);
  if (!request.Within_Room) {
    // What was kept goes back now, not when the request is dropped.
    Weapon_Manager().Swap(wopr.Missiles);
    Weapon_Manager().Swap(wopr.Extra_Missiles);
  }
  return request;
}

}  // namespace Kalvern::Tolmane
