#pragma once

// The check that a loaded inpainting network is whole: its count of named parameters and
// three of their names, per network family.

#include <cstddef>
#include <string>
#include <vector>

namespace zembrix {

// The two families of inpainting networks; each variant belongs to one (node/Variants.h).
enum class NetworkFamily { First, Second };

struct FamilyConstants {
    std::size_t count;
    const char* nameAt0;
    const char* nameAt100;
    const char* lastName;
};

inline const FamilyConstants& familyConstants(NetworkFamily family)
{
    static const FamilyConstants first{533, "generator.model.1.ffc.convl2l.weight",
                                       "generator.model.8.conv1.ffc.convl2g.weight", "generator.model.34.bias"};
    static const FamilyConstants second{281, "generator.model.1.ffc.convl2l.weight",
                                        "generator.model.8.conv1.ffc.convl2g.weight", "generator.model.25.bias"};
    return family == NetworkFamily::First ? first : second;
}

// `names` as the recursive listing of named parameters gives them. Each entry is compared
// with one constant at most: index 0 with the first name, the last index with the last
// name, and index 100 only when it is neither, so a network of 101 parameters is measured
// against the last name there.
inline bool networkIsCorrupt(NetworkFamily family, const std::vector<std::string>& names)
{
    const FamilyConstants& constants = familyConstants(family);
    const std::size_t n = names.size();
    bool corrupt = n != constants.count;
    if (n > 0 && names[0] != constants.nameAt0) corrupt = true;
    if (n > 1 && names[n - 1] != constants.lastName) corrupt = true;
    if (n > 101 && names[100] != constants.nameAt100) corrupt = true;
    return corrupt;
}

}  // namespace zembrix
