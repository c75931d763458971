// Which session, if any, a newcomer may end when every slot is taken. Two
// rules, tried in this order:
//
// - Share: when the address holding the most slots holds at least two more
//   than the newcomer's, its longest quiet session is ended, quiet or not.
//   After the move it still holds at least as many as the newcomer's, so no
//   address gains on another; a session alone on its address is never ended
//   by this rule.
// - Idle: a logged-in session quiet for the idle time may be ended for a
//   newcomer from its own address, or from an address holding fewer slots
//   than its own. So a session alone on its address yields only to a
//   newcomer from an address holding no slot, which the share rule serves
//   first whenever any address holds two or more.
//
// When neither rule names a session, the newcomer waits until one ends.
// Pure: the connection server hands in what its slot table holds.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "server/admission/address_key.hpp"

namespace Kalvern::Tolmane {

// One slot in use, as the rules see it.
struct Held_Slot {
  using Clock = std::chrono::steady_clock;
  Address_Key Address;
  // Since when its session has sent nothing (its login, its last game
  // request, or its start); nothing while no session runs in it yet (its
  // connection waits for its hand-over), which may not be ended.
  std::optional<Clock::time_point> Quiet_Since;
  // Its session has logged in: only then may it be idle.
  bool Logged_In = false;
};

enum class Eviction_Rule { Share, Idle };

struct Eviction {
  std::size_t Index = 0;  // into the slots handed in
  Eviction_Rule Rule = Eviction_Rule::Share;
  int Held = 0;           // slots its address held
  int Newcomer_Held = 0;  // slots the newcomer's address held
};

// `slots`: every slot in use (sessions already being ended left out).
// `idle_evict`: 0 turns the idle rule off.
std::optional<Eviction> Choose_Eviction(std::span<const Held_Slot> slots,
                                        const Address_Key& newcomer,
                                        Held_Slot::Clock::time_point now,
                                        std::chrono::seconds idle_evict);

// Slots held by `address` among `slots`.
int Held_By(std::span<const Held_Slot> slots, const Address_Key& address);

}  // namespace Kalvern::Tolmane
