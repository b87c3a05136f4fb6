#include "Settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "HexDigits.h"
#include "IniFile.h"
#include "SysUtils.h"

namespace {

constexpr const char* Section = "settings";
constexpr const char* SystemFile = "/etc/nvupdater/nvupdater.ini";
// The settings file is a few lines; anything larger is not one.
constexpr off_t MaxFileSize = 1 << 20;

// The settings file's text, read once and looked up by the INI rules.
struct TIniText {
    const std::string& Name;
    std::string_view Text;
    const std::string& FileName() const { return Name; }
    std::string ReadString(const char* Sect, const char* Key, const std::string& Default) const {
        return TIniFile::ReadIniText(Text, Sect, Key, Default);
    }
};

bool IsFile(const std::string& Path) {
    struct stat St {};
    return stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

std::string Env(const char* Name) {
    const char* V = std::getenv(Name);
    return V ? V : "";
}

// The per-user file; empty when there is no usable base folder.
std::string UserFile() {
    const std::string Folder = UserConfigFolder();
    return Folder.empty() ? Folder : Folder + "/nvupdater.ini";
}

[[noreturn]] void Fail(const std::string& FileName, const std::string& Key,
                       const std::string& What) {
    throw Exception("settings file \"" + FileName + "\": " + Key + " in section [" + Section +
                    "] " + What);
}

// Key and IV are secrets shared with the server: a message names what is
// wrong with them but never shows their text.
void ReadHexBytes(const TIniText& Ini, const char* Key, uint8_t* Out, size_t Count,
                  const std::string& Meaning) {
    const std::string Want = std::to_string(Count * 2) + " hex digits (" + Meaning + ")";
    std::string Text = Ini.ReadString(Section, Key, "");
    if (Text.empty())
        Fail(Ini.FileName(), Key, "is missing; it must be " + Want);
    if (Text.size() != Count * 2)
        Fail(Ini.FileName(), Key,
             "must be " + Want + ", but has " + std::to_string(Text.size()) + " characters");
    for (size_t I = 0; I < Count; ++I) {
        int Hi = HexDigitValue(Text[2 * I]), Lo = HexDigitValue(Text[2 * I + 1]);
        if (Hi < 0 || Lo < 0)
            Fail(Ini.FileName(), Key,
                 "must be " + Want + ", but character " +
                     std::to_string(Hi < 0 ? 2 * I + 1 : 2 * I + 2) + " is not a hex digit");
        Out[I] = static_cast<uint8_t>(Hi * 16 + Lo);
    }
}

// A 16-bit number, decimal or hexadecimal with "0x"; nullopt when malformed.
std::optional<uint16_t> ParseWord(const std::string& Text) {
    int Base = 10;
    const char* First = Text.data();
    const char* Last = Text.data() + Text.size();
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        Base = 16;
        First += 2;
    }
    if (First == Last || HexDigitValue(*First) < 0)
        return std::nullopt; // no sign, no blank
    unsigned V = 0;
    auto R = std::from_chars(First, Last, V, Base);
    if (R.ec != std::errc() || R.ptr != Last || V > 0xFFFF)
        return std::nullopt;
    return static_cast<uint16_t>(V);
}

// A value of the file in double quotes for a message: control bytes, 8-bit
// bytes, the quote and the backslash written as \xNN, so that what the file
// holds is plain to see and nothing in it acts on the terminal.
std::string Quoted(const std::string& Text) {
    std::string Out = "\"";
    for (char C : Text) {
        const auto B = static_cast<unsigned char>(C);
        if (B < 0x20 || B >= 0x7F || C == '"' || C == '\\') {
            Out += "\\x";
            Out += HexDigitChar(B >> 4);
            Out += HexDigitChar(B);
        } else {
            Out += C;
        }
    }
    return Out + "\"";
}

uint16_t ReadWord(const TIniText& Ini, const char* Key, uint16_t Default) {
    std::string Text = Ini.ReadString(Section, Key, "");
    if (Text.empty())
        return Default;
    auto V = ParseWord(Text);
    if (!V)
        Fail(Ini.FileName(), Key,
             "is " + Quoted(Text) +
                 "; it must be a number from 0 to 65535, decimal or hexadecimal with 0x");
    return *V;
}

bool IsHostNameChar(char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '.' ||
           C == '-' || C == '_';
}

// A port from 1 to 65535, in decimal digits only.
bool IsPort(std::string_view Text) {
    if (Text.empty() || Text.size() > 5 ||
        !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; }))
        return false;
    unsigned V = 0;
    std::from_chars(Text.data(), Text.data() + Text.size(), V);
    return V >= 1 && V <= 65535;
}

// "host", "host:port", "[IPv6]" or "[IPv6]:port": what goes into
// "http://%s/norvaupdate" as a host and an optional port, and nothing that
// could change the rest of the URL.
bool IsServerAddress(std::string_view Text) {
    std::string_view Rest;
    if (!Text.empty() && Text.front() == '[') {
        const size_t Close = Text.find(']');
        if (Close == std::string_view::npos)
            return false;
        // An IPv6 address as the C library reads one: the post refuses
        // any other text between the brackets.
        in6_addr Ip{};
        if (inet_pton(AF_INET6, std::string(Text.substr(1, Close - 1)).c_str(), &Ip) != 1)
            return false;
        Rest = Text.substr(Close + 1);
    } else {
        const size_t Colon = Text.find(':');
        const std::string_view Host = Text.substr(0, Colon);
        if (Host.empty() || !std::all_of(Host.begin(), Host.end(), IsHostNameChar))
            return false;
        Rest = Colon == std::string_view::npos ? std::string_view() : Text.substr(Colon);
    }
    return Rest.empty() || (Rest.front() == ':' && IsPort(Rest.substr(1)));
}

std::string ReadServerAddress(const TIniText& Ini) {
    std::string Text = Ini.ReadString(Section, "ServerAddress", "");
    if (Text.empty())
        return DefaultServerAddress;
    if (!IsServerAddress(Text))
        Fail(Ini.FileName(), "ServerAddress",
             "is " + Quoted(Text) +
                 "; it must be a host name or address with an optional \":port\" (1 to "
                 "65535), without scheme or path");
    return Text;
}

std::mutex Lock;
std::optional<TSettings> Loaded;

} // namespace

std::string UserConfigFolder() {
    std::string Base = Env("XDG_CONFIG_HOME");
    if (Base.empty() || Base.front() != '/') {
        std::string Home = Env("HOME");
        if (Home.empty())
            return {};
        Base = Home + "/.config";
    }
    return Base + "/nvupdater";
}

std::string SettingsFileName() {
    std::string Named = Env("NVUPDATER_CONFIG");
    if (!Named.empty())
        return Named;
    std::string User = UserFile();
    if (!User.empty() && IsFile(User))
        return User;
    return SystemFile;
}

namespace {

[[noreturn]] void FailFile(const std::string& FileName, const std::string& What) {
    throw Exception("settings file \"" + FileName + "\" " + What);
}

[[noreturn]] void FailNotFound(const std::string& FileName) {
    std::string Msg = "settings file \"" + FileName + "\" not found";
    if (Env("NVUPDATER_CONFIG").empty() && FileName == SystemFile) {
        std::string User = UserFile();
        Msg = "settings file not found: looked for " +
              (User.empty() ? std::string() : "\"" + User + "\" and ") + "\"" + SystemFile +
              "\" (NVUPDATER_CONFIG names another file)";
    }
    throw Exception(Msg);
}

[[noreturn]] void FailCannotRead(const std::string& FileName, int Error) {
    FailFile(FileName, std::string("cannot be read: ") + std::strerror(Error));
}

[[noreturn]] void FailTooLarge(const std::string& FileName) {
    FailFile(FileName, "is larger than " + std::to_string(MaxFileSize) + " bytes");
}

void CheckFile(const std::string& FileName, const struct stat& St) {
    if (!S_ISREG(St.st_mode))
        FailFile(FileName, "is not a regular file");
    if (St.st_size > MaxFileSize)
        FailTooLarge(FileName);
}

struct TOpenFile {
    int Fd;
    ~TOpenFile() {
        if (Fd >= 0)
            close(Fd);
    }
};

// The whole text of the settings file. Its kind and size are checked before
// anything is read: a FIFO would block, a huge file would fill the memory.
std::string ReadSettingsText(const std::string& FileName) {
    struct stat St {};
    if (stat(FileName.c_str(), &St) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            FailNotFound(FileName);
        FailCannotRead(FileName, errno);
    }
    CheckFile(FileName, St);
    // Non-blocking, so that a FIFO put in its place since cannot hold the open.
    const TOpenFile F{open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (F.Fd < 0 || fstat(F.Fd, &St) != 0)
        FailCannotRead(FileName, errno);
    CheckFile(FileName, St);
    // Room for the file as it is and one byte more, to see that it has grown;
    // a file that grows meanwhile is still refused once past the limit.
    const size_t Cap = static_cast<size_t>(MaxFileSize) + 1;
    std::string Text(std::min(static_cast<size_t>(St.st_size) + 1, Cap), '\0');
    size_t Done = 0;
    for (;;) {
        if (Done == Text.size()) {
            if (Text.size() == Cap)
                break;
            Text.resize(std::min(Text.size() * 2, Cap));
        }
        const ssize_t N = read(F.Fd, Text.data() + Done, Text.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0)
            FailCannotRead(FileName, errno);
        if (N == 0)
            break;
        Done += static_cast<size_t>(N);
    }
    if (Done > static_cast<size_t>(MaxFileSize))
        FailTooLarge(FileName);
    Text.resize(Done);
    return Text;
}

} // namespace

TSettings LoadSettings(const std::string& FileName) {
    return ParseSettings(FileName, ReadSettingsText(FileName));
}

TSettings ParseSettings(const std::string& FileName, std::string_view Text) {
    const TIniText Ini{FileName, Text};
    TSettings S;
    S.FileName = FileName;
    ReadHexBytes(Ini, "TransportKey", S.TransportKey.data(), S.TransportKey.size(),
                 "the 24-byte transport key shared with the update server");
    ReadHexBytes(Ini, "TransportIV", &S.TransportIV, 1,
                 "the IV byte shared with the update server");
    S.ServerAddress = ReadServerAddress(Ini);
    S.ExpectedPersonalizer = ReadWord(Ini, "ExpectedPersonalizer", DefaultExpectedPersonalizer);
    S.UsbVendorId = ReadWord(Ini, "UsbVendorId", DefaultUsbVendorId);
    return S;
}

const TSettings& Settings() {
    std::lock_guard<std::mutex> G(Lock);
    if (!Loaded)
        Loaded = LoadSettings(SettingsFileName());
    return *Loaded;
}

void ResetSettings() {
    std::lock_guard<std::mutex> G(Lock);
    Loaded.reset();
}

uint16_t ReadUsbVendorId() {
    std::string Text;
    try {
        Text = ReadSettingsText(SettingsFileName());
    } catch (const Exception&) {
        return DefaultUsbVendorId; // no file, or not one to read
    }
    auto V = ParseWord(TIniFile::ReadIniText(Text, Section, "UsbVendorId", ""));
    return V ? *V : DefaultUsbVendorId;
}
