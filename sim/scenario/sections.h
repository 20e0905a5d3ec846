// A store of values keyed by their type: a scenario's sections (one spec per model) and a
// boot's logs (one per model). A model defines its own spec and log types, so adding a
// model adds no field to Scenario or BootResult. Copies are deep.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace sim {

class SectionStore {
 public:
  SectionStore() = default;
  SectionStore(const SectionStore &other) { CopyFrom(other); }
  SectionStore &operator=(const SectionStore &other) {
    if (this != &other) {
      items_.clear();
      CopyFrom(other);
    }
    return *this;
  }
  SectionStore(SectionStore &&) = default;
  SectionStore &operator=(SectionStore &&) = default;

  // The value of type T, default-constructed on first use.
  template <class T>
  T &Get() {
    auto &slot = items_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<Holder<T>>();
    return static_cast<Holder<T> &>(*slot).value;
  }
  // The value of type T, or a default-constructed one when none was stored.
  template <class T>
  const T &Get() const {
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) {
      static const T kDefault{};
      return kDefault;
    }
    return static_cast<const Holder<T> &>(*it->second).value;
  }
  template <class T>
  bool Has() const {
    return items_.count(std::type_index(typeid(T))) != 0;
  }
  template <class T>
  void Put(T value) {
    Get<T>() = std::move(value);
  }

 private:
  struct Item {
    virtual ~Item() = default;
    virtual std::unique_ptr<Item> Clone() const = 0;
  };
  template <class T>
  struct Holder : Item {
    T value{};
    std::unique_ptr<Item> Clone() const override { return std::make_unique<Holder>(*this); }
  };
  void CopyFrom(const SectionStore &other) {
    for (const auto &[type, item] : other.items_) items_.emplace(type, item->Clone());
  }

  std::map<std::type_index, std::unique_ptr<Item>> items_;
};

}  // namespace sim
