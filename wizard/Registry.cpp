#include "Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "HexDigits.h"
#include "IniFile.h"
#include "Settings.h"

using IniText::SameText;
using IniText::Trim;

namespace {

const char* const RootName = "HKEY_LOCAL_MACHINE";
const char* const DwordPrefix = "dword:";

std::string EnvText(const char* Name) {
    const char* V = std::getenv(Name);
    return V ? std::string(V) : std::string();
}

// The key's file and section, or false for a path that names no key (an
// empty part, or a part that would leave the root folder).
bool KeyLocation(const std::string& SubKey, std::string& File, std::string& Section) {
    const std::string Root = RegistryRoot();
    if (Root.empty())
        return false;
    std::vector<std::string> Parts;
    size_t Pos = 0;
    while (true) {
        const size_t End = SubKey.find('\\', Pos);
        Parts.push_back(SubKey.substr(Pos, End == std::string::npos ? End : End - Pos));
        if (End == std::string::npos)
            break;
        Pos = End + 1;
    }
    Section = RootName;
    File = Root + "/" + RootName;
    for (size_t I = 0; I < Parts.size(); ++I) {
        const std::string& P = Parts[I];
        if (P.empty() || P == "." || P == ".." || P.find('/') != std::string::npos ||
            P.find('\0') != std::string::npos || P.find(']') != std::string::npos ||
            P.find('\n') != std::string::npos || P.find('\r') != std::string::npos)
            return false;
        Section += "\\" + P;
        File += "/" + P;
    }
    File += ".ini";
    return true;
}

bool ValidValueName(const std::string& Name) {
    const std::string_view T = Trim(Name);
    return !T.empty() && T.size() == Name.size() &&
           Name.find_first_of("=\r\n") == std::string::npos && Name.front() != '[' &&
           Name.front() != ';' && Name.find('\0') == std::string::npos;
}

bool ParseDword(std::string_view Text, uint32_t& Value) {
    const size_t N = std::strlen(DwordPrefix);
    if (Text.size() <= N || !SameText(Text.substr(0, N), DwordPrefix))
        return false;
    Text.remove_prefix(N);
    return HexTextToUInt32(Text, Value);
}

std::string DwordText(uint32_t Value) {
    static const char Hex[] = "0123456789abcdef";
    std::string S = DwordPrefix;
    for (int Shift = 28; Shift >= 0; Shift -= 4)
        S += Hex[(Value >> Shift) & 0xF];
    return S;
}

// The file's text with Name set to Text in Section, by the rules the reader
// (TIniFile) applies: the first section of that name, the first line of the
// key in it.
std::string WithValue(const std::string& Old, const std::string& Section, const std::string& Name,
                      const std::string& Text) {
    using IniText::TLine;
    std::vector<std::string> Lines;
    for (const std::string_view L : IniText::Lines(Old))
        Lines.emplace_back(L);

    const std::string NewLine = Name + "=" + Text;
    bool Inside = false;
    size_t InsertAt = std::string::npos; // after the section's last value line
    size_t I = 0;
    for (; I < Lines.size(); ++I) {
        const TLine L = IniText::ParseLine(Lines[I]);
        if (L.Kind == TLine::Ignored)
            continue;
        if (L.Kind == TLine::Section) {
            if (Inside)
                break;
            if (SameText(L.Name, Section)) {
                Inside = true;
                InsertAt = I + 1;
            }
            continue;
        }
        if (!Inside)
            continue;
        InsertAt = I + 1;
        if (L.Kind == TLine::Key && SameText(L.Name, Name)) {
            Lines[I] = NewLine;
            InsertAt = std::string::npos;
            break;
        }
    }
    if (!Inside) {
        if (!Lines.empty() && !Trim(Lines.back()).empty())
            Lines.emplace_back();
        Lines.push_back("[" + Section + "]");
        Lines.push_back(NewLine);
    } else if (InsertAt != std::string::npos) {
        Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(InsertAt), NewLine);
    }
    std::string Out;
    for (const std::string& L : Lines)
        Out += L + "\n";
    return Out;
}

// The file's text with Values set in Section, in their order.
std::string WithValues(std::string Text, const std::string& Section,
                       const std::vector<std::pair<std::string, uint32_t>>& Values) {
    for (const auto& [Name, Value] : Values)
        Text = WithValue(Text, Section, Name, DwordText(Value));
    return Text;
}

// The file that holds a key's text: File itself, or the end of the chain of
// symbolic links in its place; empty for a chain that does not end.
std::string WriteTarget(const std::string& File) {
    std::filesystem::path Target = File;
    for (int Hops = 0; Hops < 40; ++Hops) {
        struct stat St {};
        if (lstat(Target.c_str(), &St) != 0 || !S_ISLNK(St.st_mode))
            return Target.string();
        std::error_code Ec;
        const std::filesystem::path Link = std::filesystem::read_symlink(Target, Ec);
        if (Ec)
            return {};
        Target = Link.is_absolute() ? Link : Target.parent_path() / Link;
    }
    return {};
}

// A temporary file of ours is named <file>.nvupdater-XXXXXX. Its writer holds
// an exclusive lock on it until the rename, so an unlocked one is left over
// from a write that was killed.
const char* const TempInfix = ".nvupdater-";
constexpr size_t TempRandomChars = 6;

// Fd is still the file at Path (a sweep may have removed the name).
bool IsFileAt(int Fd, const std::string& Path) {
    struct stat Open {
    }, Named{};
    return fstat(Fd, &Open) == 0 && lstat(Path.c_str(), &Named) == 0 &&
           Open.st_dev == Named.st_dev && Open.st_ino == Named.st_ino;
}

int LockFile(int Fd, int Operation) {
    int R;
    do
        R = flock(Fd, Operation);
    while (R != 0 && errno == EINTR);
    return R;
}

// Name is Prefix and then what mkostemp puts in place of the X's: letters
// and digits, nothing else. A user's own "<file>.nvupdater-v1.bak" is not
// ours.
bool IsTempName(const std::string& Name, const std::string& Prefix) {
    if (Name.size() != Prefix.size() + TempRandomChars || Name.compare(0, Prefix.size(), Prefix))
        return false;
    return std::all_of(
        Name.begin() + static_cast<std::ptrdiff_t>(Prefix.size()), Name.end(), [](char C) {
            return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
        });
}

// Removes the temporary files of Target that no write holds any more.
void SweepStaleTemps(const std::string& Target) {
    const std::filesystem::path T(Target);
    const std::string Prefix = T.filename().string() + TempInfix;
    std::error_code Ec;
    std::filesystem::directory_iterator It(T.parent_path(), Ec);
    for (; !Ec && It != std::filesystem::directory_iterator(); It.increment(Ec)) {
        const std::string Name = It->path().filename().string();
        if (!IsTempName(Name, Prefix))
            continue;
        const std::string Path = It->path().string();
        const int Fd = open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (Fd < 0)
            continue;
        struct stat St {};
        if (LockFile(Fd, LOCK_EX | LOCK_NB) == 0 && fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) &&
            IsFileAt(Fd, Path))
            unlink(Path.c_str());
        close(Fd);
    }
}

// A new temporary file beside Target, locked; -1 when none can be made.
int OpenTemp(const std::string& Target, std::string& Temp) {
    for (int Try = 0; Try < 3; ++Try) {
        Temp = Target + TempInfix + std::string(TempRandomChars, 'X');
        const int Fd = mkostemp(Temp.data(), O_CLOEXEC);
        if (Fd < 0)
            return -1;
        // Where the folder takes no locks, no sweep can take one either.
        if (LockFile(Fd, LOCK_EX) != 0 || IsFileAt(Fd, Temp))
            return Fd;
        // Swept between its making and the lock: make another.
        close(Fd);
    }
    return -1;
}

// Makes the rename in Folder last across a power loss. Not every file system
// syncs folders; the new text is in place either way.
void SyncFolder(const std::string& Folder) {
    const int Fd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0)
        return;
    fsync(Fd);
    close(Fd);
}

// Replaces the text of File by Text: a temporary file beside its target,
// then a rename, so a failure leaves the old text as it was.
bool ReplaceFile(const std::string& File, const std::string& Text) {
    const std::string Target = WriteTarget(File);
    if (Target.empty())
        return false;
    SweepStaleTemps(Target);
    std::string Temp;
    const int Fd = OpenTemp(Target, Temp);
    if (Fd < 0)
        return false;
    struct stat St {};
    if (stat(Target.c_str(), &St) == 0)
        fchmod(Fd, St.st_mode & 07777);
    size_t Done = 0;
    bool Ok = true;
    while (Ok && Done < Text.size()) {
        const ssize_t N = write(Fd, Text.data() + Done, Text.size() - Done);
        if (N > 0)
            Done += static_cast<size_t>(N);
        else if (N < 0 && errno == EINTR)
            continue;
        else
            Ok = false;
    }
    Ok = Ok && fsync(Fd) == 0;
    Ok = Ok && rename(Temp.c_str(), Target.c_str()) == 0;
    if (!Ok)
        unlink(Temp.c_str());
    // The lock goes with the descriptor, after the rename; the text was
    // synced before.
    close(Fd);
    if (Ok)
        SyncFolder(std::filesystem::path(Target).parent_path().string());
    return Ok;
}

bool IsRegularFile(const std::string& File) {
    struct stat St {};
    return stat(File.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

// A write carries the file's other values over, so a file that cannot be
// read is not replaced.
bool CarriesOver(const std::string& File) {
    return !IsRegularFile(File) || access(File.c_str(), R_OK) == 0;
}

} // namespace

std::string RegistryRoot() {
    const std::string Own = EnvText("NVUPDATER_REGISTRY");
    if (!Own.empty())
        return Own;
    const std::string Folder = UserConfigFolder();
    if (!Folder.empty())
        return Folder + "/registry";
    // Without HOME the account's home folder still holds the settings.
    if (const passwd* Pw = getpwuid(getuid()); Pw && Pw->pw_dir && *Pw->pw_dir)
        return std::string(Pw->pw_dir) + "/.config/nvupdater/registry";
    return {};
}

int32_t RegOpenKeyEx(TRegRoot Root, const std::string& SubKey, uint32_t Sam,
                     std::unique_ptr<TRegKey>& Key) {
    (void)Root;
    Key.reset();
    std::string File, Section;
    if (!KeyLocation(SubKey, File, Section) || !IsRegularFile(File))
        return ERROR_FILE_NOT_FOUND;
    int Mode = 0;
    if (Sam & KEY_QUERY_VALUE)
        Mode |= R_OK;
    if (Sam & KEY_SET_VALUE)
        Mode |= W_OK;
    if (Mode != 0 && access(File.c_str(), Mode) != 0)
        return ERROR_ACCESS_DENIED;
    Key.reset(new TRegKey(File, Section, Sam));
    return ERROR_SUCCESS;
}

int32_t RegCreateKeyEx(TRegRoot Root, const std::string& SubKey, uint32_t Options, uint32_t Sam,
                       std::unique_ptr<TRegKey>& Key) {
    (void)Root;
    Key.reset();
    if (Options != REG_OPTION_NON_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    std::string File, Section;
    if (!KeyLocation(SubKey, File, Section))
        return ERROR_FILE_NOT_FOUND;
    const std::filesystem::path Folder = std::filesystem::path(File).parent_path();
    std::error_code Ec;
    std::filesystem::create_directories(Folder, Ec);
    if (!std::filesystem::is_directory(Folder, Ec))
        return ERROR_ACCESS_DENIED;
    if (!IsRegularFile(File)) {
        const int Fd = open(File.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (Fd < 0 && errno != EEXIST)
            return ERROR_ACCESS_DENIED;
        if (Fd >= 0)
            close(Fd);
        if (!IsRegularFile(File))
            return ERROR_ACCESS_DENIED;
    }
    // Writing replaces the file (a link's target), which needs its folder as
    // well.
    if ((Sam & KEY_QUERY_VALUE) && access(File.c_str(), R_OK) != 0)
        return ERROR_ACCESS_DENIED;
    if (Sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) {
        const std::string Target = WriteTarget(File);
        if (Target.empty() || access(File.c_str(), W_OK) != 0 ||
            access(std::filesystem::path(Target).parent_path().c_str(), W_OK | X_OK) != 0)
            return ERROR_ACCESS_DENIED;
    }
    Key.reset(new TRegKey(File, Section, Sam));
    return ERROR_SUCCESS;
}

int32_t RegQueryValueEx(const TRegKey* Key, const std::string& Name, uint32_t* Type, void* Data,
                        uint32_t* DataSize) {
    if (!Key)
        return ERROR_INVALID_HANDLE;
    if (!(Key->FAccess & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    if (Data && !DataSize)
        return ERROR_INVALID_PARAMETER;
    // What was set through the key reads back before it is written.
    const std::string File =
        WithValues(TIniFile::ReadFileText(Key->FFile), Key->FSection, Key->FPending);
    const std::string Text = TIniFile::ReadIniText(File, Key->FSection, Name, "");
    uint32_t Value = 0;
    if (!ParseDword(Text, Value))
        return ERROR_FILE_NOT_FOUND;
    if (Type)
        *Type = REG_DWORD;
    if (!DataSize)
        return ERROR_SUCCESS;
    const uint32_t Room = *DataSize;
    *DataSize = sizeof Value;
    if (!Data)
        return ERROR_SUCCESS;
    if (Room < sizeof Value)
        return ERROR_MORE_DATA;
    std::memcpy(Data, &Value, sizeof Value);
    return ERROR_SUCCESS;
}

int32_t RegSetValueEx(TRegKey* Key, const std::string& Name, uint32_t Type, const void* Data,
                      uint32_t Size) {
    if (!Key)
        return ERROR_INVALID_HANDLE;
    if (!(Key->FAccess & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    if (Type != REG_DWORD || Size != 4 || !Data || !ValidValueName(Name))
        return ERROR_INVALID_PARAMETER;
    if (!CarriesOver(Key->FFile))
        return ERROR_ACCESS_DENIED;
    uint32_t Value;
    std::memcpy(&Value, Data, sizeof Value);
    Key->FPending.emplace_back(Name, Value);
    return ERROR_SUCCESS;
}

bool TRegKey::Flush() {
    if (FPending.empty())
        return true;
    const auto Pending = std::move(FPending);
    FPending.clear();
    if (!CarriesOver(FFile))
        return false;
    return ReplaceFile(FFile, WithValues(TIniFile::ReadFileText(FFile), FSection, Pending));
}

// A key dropped without closing still writes what was set through it.
TRegKey::~TRegKey() {
    Flush();
}

int32_t RegCloseKey(std::unique_ptr<TRegKey>& Key) {
    if (!Key)
        return ERROR_INVALID_HANDLE;
    const bool Written = Key->Flush();
    Key.reset();
    return Written ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}
