#include "wopr_manager.hpp"

#include <algorithm>

namespace Kalvern::Database {

bool operator==(const Wopr_Type& left, const Wopr_Type& right) {
  return left.Name == right.Name;
}

Wopr_Manager::Wopr_Manager(const Wopr_Manager& other) {
  items_.reserve(other.items_.size());
  for (const auto& wopr : other.items_) items_.push_back(std::make_unique<Wopr_Type>(*wopr));
}

Wopr_Manager& Wopr_Manager::operator=(const Wopr_Manager& other) {
  if (this != &other) {
    Wopr_Manager copy(other);
    items_.swap(copy.items_);
  }
  return *this;
}

void Wopr_Manager::Make_Room() {
  if (items_.size() >= Max_Length) throw Range_Error("WOPR registry full");
  if (items_.size() == items_.capacity())
    items_.reserve(std::max<std::size_t>(16, 2 * items_.size()));
}

void Wopr_Manager::Append(Wopr_Type&& wopr) {
  Make_Room();
  // The allocation comes before the move, and the push cannot fail any more.
  items_.push_back(std::make_unique<Wopr_Type>(std::move(wopr)));
}

void Wopr_Manager::Append(const Wopr_Type& wopr) {
  Make_Room();
  items_.push_back(std::make_unique<Wopr_Type>(wopr));
}

void Wopr_Manager::Append(std::unique_ptr<Wopr_Type>&& wopr) {
  Make_Room();
  items_.push_back(std::move(wopr));
}

std::unique_ptr<Wopr_Type> Wopr_Manager::Take(std::size_t index) {
  if (index >= items_.size()) throw Range_Error("WOPR index out of range");
  std::unique_ptr<Wopr_Type> taken = std::move(items_[index]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  return taken;
}

void Wopr_Manager::Move_To_End(std::size_t index) {
  if (index >= items_.size()) throw Range_Error("WOPR index out of range");
  std::rotate(items_.begin() + static_cast<std::ptrdiff_t>(index),
              items_.begin() + static_cast<std::ptrdiff_t>(index) + 1, items_.end());
}

std::optional<std::size_t> Wopr_Manager::Find(const Name_Text& name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->Name == name) return i;
  }
  return std::nullopt;
}

}  // namespace Kalvern::Database
