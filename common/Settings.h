#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Built-in values of the settings that have one. The transport key and IV
// byte have none.
inline constexpr const char* DefaultServerAddress = "192.0.2.1"; // RFC 5737 documentation address
inline constexpr uint16_t DefaultExpectedPersonalizer = 0x4D56;
inline constexpr uint16_t DefaultUsbVendorId = 0x1209;

// The program's settings, read from one INI file (section "settings", keys
// TransportKey, TransportIV, ServerAddress, ExpectedPersonalizer,
// UsbVendorId): $NVUPDATER_CONFIG when set (the file must then exist), else
// $XDG_CONFIG_HOME/nvupdater/nvupdater.ini (XDG default ~/.config) when that
// file exists, else /etc/nvupdater/nvupdater.ini.
struct TSettings {
    std::string FileName;                   // the file they were read from
    std::array<uint8_t, 24> TransportKey{}; // no built-in value
    uint8_t TransportIV = 0;                // no built-in value
    std::string ServerAddress;              // default: a dotted IPv4 address
    uint16_t ExpectedPersonalizer = 0;      // CPLC IC personalizer of the maker's cards
    uint16_t UsbVendorId = 0;               // the Velk device's USB vendor id
};

// The program's per-user folder by the XDG base directory rules:
// $XDG_CONFIG_HOME/nvupdater, else $HOME/.config/nvupdater; empty when there
// is no usable base folder (a relative XDG_CONFIG_HOME is ignored).
std::string UserConfigFolder();

// The path the settings are read from, by the rule above.
std::string SettingsFileName();

// Reads and checks one settings file. Raises Exception naming the file and
// what is wrong with it (not found, cannot be read, not a regular file,
// larger than 1 MiB) or the setting and what is wrong with it.
TSettings LoadSettings(const std::string& FileName);

// The checks of LoadSettings on Text, the content of the file FileName.
TSettings ParseSettings(const std::string& FileName, std::string_view Text);

// The settings of this process, loaded from SettingsFileName() at first use.
// A failed load raises and is tried again at the next call.
const TSettings& Settings();

// Forget the loaded settings; the next Settings() reads the file again.
// References returned by Settings() before become invalid.
void ResetSettings();

// The USB vendor id alone, for the device library: the built-in default when
// the file or the value is missing or malformed, or the file is one that
// LoadSettings refuses. Raises only std::bad_alloc: a failed allocation must
// not stand for the built-in id.
uint16_t ReadUsbVendorId();
