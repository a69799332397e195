/*
 * Keeps the network variants in one compile-time table and derives from it both the
 * null-terminated menu names and the lookup by knob value. Both follow the row order, so index 4
 * is AA in either; moving a row changes what an index selects.
 */
#include "node/Variants.h"

#include <array>
#include <cstddef>

#include "model_library.h"
#include "node/Zembrix.h"

namespace zembrix {

namespace {

constexpr Variant kVariants[] = {
    {"AAA", cv_get_model_AAA, NetworkFamily::First},  {"BBB", cv_get_model_BBB, NetworkFamily::First},
    {"CCC", cv_get_model_CCC, NetworkFamily::First},  {"DDD", cv_get_model_DDD, NetworkFamily::First},
    {"AA", cv_get_model_AA, NetworkFamily::Second},   {"BB", cv_get_model_BB, NetworkFamily::Second},
    {"CC", cv_get_model_CC, NetworkFamily::Second},   {"DD", cv_get_model_DD, NetworkFamily::Second},
};
constexpr std::size_t kCount = sizeof kVariants / sizeof kVariants[0];

constexpr std::array<const char*, kCount + 1> namesOf()
{
    std::array<const char*, kCount + 1> names{};
    for (std::size_t i = 0; i < kCount; ++i) names[i] = kVariants[i].name;
    names[kCount] = nullptr;
    return names;
}
}  // namespace

// The panel's names, with the null entry that ends the list.
constexpr std::array<const char*, kCount + 1> kNames = namesOf();

const Variant* findVariant(int variant)
{
    // Valid values are 0 to 7; 8, where the name list has its null, already gives null.
    if (variant < 0 || static_cast<std::size_t>(variant) >= kCount) return nullptr;
    return &kVariants[variant];
}

}  // namespace zembrix

const char* const* const Zembrix::variantNames = zembrix::kNames.data();
