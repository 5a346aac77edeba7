/*
 * Keeps the numeric and boolean option defaults as typed values and hands each out as text, from a
 * table rendered whole on the first request.
 */
#include "cli/typed_defaults.h"

#include <array>
#include <variant>

namespace zev {

namespace {

using Typed = std::variant<uint64_t, bool>;

// Position is the only link to `TypedDefault`: `TtlSecsWeek` has the value 8 and reads the ninth
// entry, 604800. A new enumerator needs its entry at the same position and a higher count; a
// missing trailing entry would compile and silently become the number 0.
constexpr std::array<Typed, kTypedDefaultCount> kValues = {
    Typed{uint64_t{1}},       Typed{uint64_t{1}},         Typed{uint64_t{0}},      Typed{true},
    Typed{true},              Typed{uint64_t{1}},         Typed{uint64_t{0}},      Typed{uint64_t{0}},
    Typed{uint64_t{604800}},  Typed{uint64_t{31536000}},  Typed{uint64_t{300}},    Typed{uint64_t{1}},
    Typed{uint64_t{0}},       Typed{uint64_t{1}},         Typed{uint64_t{100000}}, Typed{uint64_t{8192}},
    Typed{uint64_t{100}},     Typed{uint64_t{0}},         Typed{uint64_t{0}},      Typed{uint64_t{900}},
    Typed{uint64_t{2592000}}, Typed{false},               Typed{false},
};

std::string render(const Typed& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return std::to_string(std::get<uint64_t>(v));
}

}  // namespace

const std::string& typed_default(TypedDefault which) {
  // Rendered on first use; concurrent first users wait for the one writer.
  static const std::array<std::string, kTypedDefaultCount> kTexts = [] {
    std::array<std::string, kTypedDefaultCount> out;
    for (int i = 0; i < kTypedDefaultCount; ++i) out[static_cast<size_t>(i)] = render(kValues[static_cast<size_t>(i)]);
    return out;
  }();
  return kTexts[static_cast<size_t>(which)];
}

}  // namespace zev
