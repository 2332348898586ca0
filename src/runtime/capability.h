// What a provider can do, as it advertises it to the control plane.
//
// The bits are advertisement only: whether a runtime really offers an
// optional operation is decided by testing it for the operation's interface
// (see interfaces.h), and the two may differ.
//
// Immutable values and constant tables; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

namespace halvo::runtime {

// One capability: a 64-bit value with exactly one bit set.
class Capability {
 public:
  constexpr explicit Capability(std::uint64_t bit) : bit_(bit) {}

  constexpr std::uint64_t Bits() const { return bit_; }
  // The capability's name ("create", "console"), or "capability(0x...)" in
  // hexadecimal for a value without one.
  std::string String() const;

  friend constexpr bool operator==(Capability, Capability) = default;

 private:
  std::uint64_t bit_;
};

inline constexpr Capability kCapCreate{1};
inline constexpr Capability kCapRemove{2};
inline constexpr Capability kCapStart{4};
inline constexpr Capability kCapStop{8};
inline constexpr Capability kCapRestart{16};
inline constexpr Capability kCapReload{32};
inline constexpr Capability kCapPause{64};
inline constexpr Capability kCapKill{128};
inline constexpr Capability kCapLogs{256};
inline constexpr Capability kCapMetrics{512};
inline constexpr Capability kCapExec{1024};
inline constexpr Capability kCapTerminal{2048};
inline constexpr Capability kCapFiles{4096};
// Health travels in Status; there is no operation behind this bit.
inline constexpr Capability kCapHealth{8192};
inline constexpr Capability kCapInspect{16384};
inline constexpr Capability kCapUpdate{32768};
inline constexpr Capability kCapConsole{65536};

// A set of capabilities, one bit each.
class CapabilitySet {
 public:
  constexpr CapabilitySet() = default;
  constexpr explicit CapabilitySet(std::uint64_t bits) : bits_(bits) {}

  constexpr std::uint64_t Bits() const { return bits_; }
  // The set with c added.
  constexpr CapabilitySet With(Capability c) const { return CapabilitySet(bits_ | c.Bits()); }
  // Whether c's bit is in the set.
  constexpr bool Has(Capability c) const { return (bits_ & c.Bits()) != 0; }
  // The names of the set's bits that have one, in ascending byte order;
  // bits without a name are skipped. Empty for the empty set.
  std::vector<std::string> Strings() const;

  friend constexpr bool operator==(CapabilitySet, CapabilitySet) = default;

 private:
  std::uint64_t bits_ = 0;
};

// The union of the given capabilities: NewCapabilitySet(kCapStart, kCapStop).
template <std::same_as<Capability>... C>
constexpr CapabilitySet NewCapabilitySet(C... caps) {
  return CapabilitySet((std::uint64_t{0} | ... | caps.Bits()));
}

}  // namespace halvo::runtime
