#pragma once

// Step 4's stored settings as the registry layer reads them back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Registry.h"
#include "stepCheckVelk_4.h"

namespace wiztest {

// The 4-byte value Name of step 4's key; none when the key or value is
// missing or unreadable.
inline std::optional<uint32_t> StoredSetting(const std::string& Name) {
    std::unique_ptr<TRegKey> Key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, RegKeyPath, KEY_QUERY_VALUE, Key) != ERROR_SUCCESS)
        return std::nullopt;
    uint32_t V = 0, Size = 4;
    if (RegQueryValueEx(Key.get(), Name, nullptr, &V, &Size) != ERROR_SUCCESS)
        return std::nullopt;
    return V;
}

} // namespace wiztest
