#pragma once

// The few registry calls of the device step: open a key for reading values,
// create or open it for writing, read and write a 4-byte value.
//
// On Linux a key is kept as an INI file below a root folder:
//   <root>/HKEY_LOCAL_MACHINE/Software/Mirovanta/Velkon.ini
// holding a section named after the key's full path and one line per value,
// e.g. `Port=dword:00000003`. The root is $NVUPDATER_REGISTRY when that is
// set and not empty, else $XDG_CONFIG_HOME/nvupdater/registry, else
// ~/.config/nvupdater/registry. It is looked up at every open, so tests can
// point it at a temporary folder.

#include <cstdint>
#include <memory>
#include <string>

// Result codes (the platform's numbering).
enum : int32_t {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_MORE_DATA = 234,
};

// Access rights asked for when a key is opened.
enum : uint32_t { KEY_QUERY_VALUE = 0x0001, KEY_SET_VALUE = 0x0002, KEY_CREATE_SUB_KEY = 0x0004 };

enum : uint32_t { REG_OPTION_NON_VOLATILE = 0 };
enum : uint32_t { REG_DWORD = 4 };

enum class TRegRoot { HKEY_LOCAL_MACHINE };
using enum TRegRoot;

// One open key. Values are read from the file at every query and written
// through at once (the file is replaced as a whole, never left half written).
class TRegKey {
public:
    ~TRegKey() = default;
    TRegKey(const TRegKey&) = delete;
    TRegKey& operator=(const TRegKey&) = delete;

    const std::string& FileName() const { return FFile; }

private:
    friend int32_t RegOpenKeyEx(TRegRoot, const std::string&, uint32_t, std::unique_ptr<TRegKey>&);
    friend int32_t RegCreateKeyEx(TRegRoot, const std::string&, uint32_t, uint32_t,
                                  std::unique_ptr<TRegKey>&);
    friend int32_t RegQueryValueEx(const TRegKey*, const std::string&, uint32_t*, void*, uint32_t*);
    friend int32_t RegSetValueEx(TRegKey*, const std::string&, uint32_t, const void*, uint32_t);

    TRegKey(std::string File, std::string Section, uint32_t Access)
        : FFile(std::move(File)), FSection(std::move(Section)), FAccess(Access) {}

    std::string FFile;
    std::string FSection;
    uint32_t FAccess;
};

// The root folder of the stored keys, as described above; empty when there
// is no home folder to put it in.
std::string RegistryRoot();

// Opens an existing key with the rights Sam. ERROR_FILE_NOT_FOUND when it
// does not exist, ERROR_ACCESS_DENIED when it cannot be read.
int32_t RegOpenKeyEx(TRegRoot Root, const std::string& SubKey, uint32_t Sam,
                     std::unique_ptr<TRegKey>& Key);

// Opens the key, creating it and the keys above it when missing.
int32_t RegCreateKeyEx(TRegRoot Root, const std::string& SubKey, uint32_t Options, uint32_t Sam,
                       std::unique_ptr<TRegKey>& Key);

// Reads value Name. Data may be null to ask for the size only; *DataSize is
// the buffer size on entry and the value's size on return. A buffer that is
// too small gives ERROR_MORE_DATA. The store holds only 4-byte values.
int32_t RegQueryValueEx(const TRegKey* Key, const std::string& Name, uint32_t* Type, void* Data,
                        uint32_t* DataSize);

// Writes value Name as Type with Size bytes of Data. Only REG_DWORD of 4
// bytes is stored; the key must have been opened with KEY_SET_VALUE.
int32_t RegSetValueEx(TRegKey* Key, const std::string& Name, uint32_t Type, const void* Data,
                      uint32_t Size);

// Closes the key (the handle is reset).
int32_t RegCloseKey(std::unique_ptr<TRegKey>& Key);
