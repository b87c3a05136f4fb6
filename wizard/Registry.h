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
#include <utility>
#include <vector>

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

// One open key. Values are read from the file at every query. Values set
// through the key are kept with it and written when it is closed (or
// dropped), all in one replace of the file: a program killed between two
// settings leaves the stored values as they were, never half of the new
// ones. A symbolic link in place of the file is written through to its
// target and stays a link.
class TRegKey {
public:
    ~TRegKey();
    TRegKey(const TRegKey&) = delete;
    TRegKey& operator=(const TRegKey&) = delete;

    const std::string& FileName() const { return FFile; }

private:
    friend int32_t RegOpenKeyEx(TRegRoot, const std::string&, uint32_t, std::unique_ptr<TRegKey>&);
    friend int32_t RegCreateKeyEx(TRegRoot, const std::string&, uint32_t, uint32_t,
                                  std::unique_ptr<TRegKey>&);
    friend int32_t RegQueryValueEx(const TRegKey*, const std::string&, uint32_t*, void*, uint32_t*);
    friend int32_t RegSetValueEx(TRegKey*, const std::string&, uint32_t, const void*, uint32_t);
    friend int32_t RegCloseKey(std::unique_ptr<TRegKey>&);

    TRegKey(std::string File, std::string Section, uint32_t Access)
        : FFile(std::move(File)), FSection(std::move(Section)), FAccess(Access) {}

    // Writes the values set since the last write; true when there were none.
    bool Flush();

    std::string FFile;
    std::string FSection;
    uint32_t FAccess;
    std::vector<std::pair<std::string, uint32_t>> FPending; // in the order set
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

// Sets value Name as Type with Size bytes of Data; the key's values reach the
// file when it is closed. Only REG_DWORD of 4 bytes is stored; the key must
// have been opened with KEY_SET_VALUE.
int32_t RegSetValueEx(TRegKey* Key, const std::string& Name, uint32_t Type, const void* Data,
                      uint32_t Size);

// Writes the values set through the key and closes it (the handle is reset
// either way). ERROR_ACCESS_DENIED when they could not be written; the file
// then holds the values it held before.
int32_t RegCloseKey(std::unique_ptr<TRegKey>& Key);
