#pragma once

// The check that a loaded inpainting network is whole: its count of named parameters and
// three of their names, per network family.

#include <cstddef>
#include <string>
#include <vector>

namespace zembrix {

struct FamilyConstants {
    std::size_t count;
    const char* nameAt0;
    const char* nameAt100;
    const char* lastName;
};

// Variants 0 to 3 are the first family; every other value counts as the second.
inline const FamilyConstants& familyConstants(int variant)
{
    static const FamilyConstants first{533, "generator.model.1.ffc.convl2l.weight",
                                       "generator.model.8.conv1.ffc.convl2g.weight", "generator.model.34.bias"};
    static const FamilyConstants second{281, "generator.model.1.ffc.convl2l.weight",
                                        "generator.model.8.conv1.ffc.convl2g.weight", "generator.model.25.bias"};
    return variant >= 0 && variant <= 3 ? first : second;
}

// `names` as the recursive listing of named parameters gives them. Each entry is compared
// with one constant at most: index 0 with the first name, the last index with the last
// name, and index 100 only when it is neither, so a network of 101 parameters is measured
// against the last name there.
inline bool networkIsCorrupt(int variant, const std::vector<std::string>& names)
{
    const FamilyConstants& family = familyConstants(variant);
    const std::size_t n = names.size();
    bool corrupt = n != family.count;
    if (n > 0 && names[0] != family.nameAt0) corrupt = true;
    if (n > 1 && names[n - 1] != family.lastName) corrupt = true;
    if (n > 101 && names[100] != family.nameAt100) corrupt = true;
    return corrupt;
}

}  // namespace zembrix
