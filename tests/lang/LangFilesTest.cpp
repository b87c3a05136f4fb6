// Checks the shipped language files: every text the program asks for is
// there in every language, each file really is in its code page, and every
// format string takes the arguments its caller passes.

#include "Format.h"
#include "IniFile.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iconv.h>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct TLangFile {
    const char* Name;     // the language's value name, also its file name
    const char* CodePage; // the iconv name of the code page of its character set
    const char* Number;   // the code page's number, named in the file's first line
    // The letters beyond ASCII that the language's texts use: a block of the
    // script and single characters. A file decoded with the wrong code page,
    // or written in UTF-8, shows up as characters outside them.
    char32_t BlockFrom, BlockTo;
    const char32_t* Extra;
};

// In the order of the language list. Character set 0 -> 1252, 238 -> 1250,
// 204 -> 1251, 255 (Persian) -> 1256.
const TLangFile LangFiles[] = {
    // clang-format off
    {"lngEnglish",      "CP1252", "1252", 0,      0,      U""},
    {"lngCroatian",     "CP1250", "1250", 0,      0,      U"ČčĆćĐđŠšŽž"},
    {"lngFrench",       "CP1252", "1252", 0,      0,      U"àâæçéèêëîïôœùûüÿÀÉÈÊÇ«»"},
    {"lngGerman",       "CP1252", "1252", 0,      0,      U"äöüßÄÖÜ"},
    {"lngItalian",      "CP1252", "1252", 0,      0,      U"àèéìòùÀÈÉÌÒÙ"},
    {"lngPolish",       "CP1250", "1250", 0,      0,      U"ąćęłńóśźżĄĆĘŁŃÓŚŹŻ"},
    {"lngRussian",      "CP1251", "1251", 0x0410, 0x044f, U"Ёё«»"},
    {"lngSpanish",      "CP1252", "1252", 0,      0,      U"áéíóúüñÁÉÍÓÚÜÑ¿¡"},
    {"lngUkrainian",    "CP1251", "1251", 0x0410, 0x044f, U"ҐґЄєІіЇї«»"},
    {"lngPortugueseBR", "CP1252", "1252", 0,      0,      U"áâãàçéêíóôõúüÁÂÃÀÇÉÊÍÓÔÕÚ"},
    // Arabic script with the zero-width non-joiner of Persian compounds.
    {"lngPersian",      "CP1256", "1256", 0x0600, 0x06ff, U"\u200c«»"},
    // clang-format on
};

void PrintTo(const TLangFile& L, std::ostream* Os) {
    *Os << L.Name;
}

// Ukrainian has no use for these Russian letters.
const std::u32string NotUkrainian = U"ЫыЭэЪъЁё";

// What each caller hands to Format, one letter per argument: i an integer,
// s a text. Every other key is shown as it stands and must hold no "%".
const std::map<std::string, std::string> FormattedKeys = {
    {"msg_CheckingPort", "i"},        // port address
    {"msg_VelkSearch", "i"},          // port address
    {"err_ExceedsMax", "s"},          // the typed address text
    {"err_NotHex", "s"},              // the typed address text
    {"err_NetError", "s"},            // network error text
    {"err_CantReadVelkVersion", "i"}, // device serial number
    {"err_CardErrorCode", "i"},       // card status word
};

// Texts that the program follows directly with another text, so they must end
// in their own separator.
const std::set<std::string> PrefixKeys = {"err_CommErr", "err_CardException",
                                          "ls_GeneralException"};

// Texts that go unescaped into the XML report to the server.
const std::set<std::string> ReportedKeys = {"err_CardException", "ls_GeneralException"};

const std::vector<std::string> FormKeys = {
    "lbl_Back",
    "lbl_Cancel",
    "lbl_CardSearch",
    "lbl_CardSearchInProgress",
    "lbl_CardSerial",
    "lbl_Confirmation",
    "lbl_Finished",
    "lbl_FinishedMessage",
    "lbl_FirmwareVers",
    "lbl_Next",
    "lbl_No",
    "lbl_OperProgress",
    "lbl_PortAddress",
    "lbl_ProcessingCard",
    "lbl_SelectLang",
    "lbl_VelkConn",
    "lbl_VelkConnect",
    "lbl_VelkPort",
    "lbl_VelkSerial",
    "lbl_VelkStatus",
    "lbl_WelcomeToWizard",
    "lbl_Yes",
    "lbl_confirmexit",
    "lbl_connectcard",
    "lbl_connectcard_title",
    "lbl_connectcheckcard",
    "lbl_finish",
    "lbl_nv_portselect",
    "lbl_processing",
};

const std::vector<std::string> MessageKeys = {
    "msg_CantFindDongle",
    "msg_CheckingPort",
    "msg_CommCard",
    "msg_CommServer",
    "msg_Connecting",
    "msg_Done",
    "msg_EnsureVelkConnected",
    "msg_Executing",
    "msg_ProcessResp",
    "msg_Usb_connecting",
    "msg_VelkConnect",
    "msg_VelkSearch",
    "err_CantReadVelkSerial",
    "err_CantReadVelkVersion",
    "err_CardCommErr",
    "err_CardCommErr1",
    "err_CardCommErr2",
    "err_CardConnectErr",
    "err_CardErrorCode",
    "err_CardException",
    "err_CardIdentErr",
    "err_CommErr",
    "err_DataCorrupted",
    "err_ExceedsMax",
    "err_INternalErr1",
    "err_InternalError",
    "err_NetError",
    "err_NoCardContent",
    "err_NoHexData",
    "err_NotHex",
    "err_SrvCOnnectDetails",
    "err_SrvConnectErr",
    "err_UnknonwError",
    "err_VelkConnect",
    "err_VelkNotFound",
    "ls_GeneralException",
};

std::vector<std::string> AllKeys() {
    std::vector<std::string> Keys = FormKeys;
    Keys.insert(Keys.end(), MessageKeys.begin(), MessageKeys.end());
    return Keys;
}

std::string PathOf(const TLangFile& L) {
    return std::string(NV_LANG_DIR) + "/" + L.Name + ".ini";
}

std::string ReadBytes(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The text converted by iconv, or nothing when a byte sequence is invalid in
// the source code page or has no form in the target one.
std::optional<std::string> Convert(const std::string& Text, const char* From, const char* To) {
    iconv_t Cd = iconv_open(To, From);
    if (Cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string In = Text;
    std::string Out(In.size() * 4 + 16, '\0');
    char* InPtr = In.data();
    size_t InLeft = In.size();
    char* OutPtr = Out.data();
    size_t OutLeft = Out.size();
    size_t R = iconv(Cd, &InPtr, &InLeft, &OutPtr, &OutLeft);
    iconv_close(Cd);
    if (R == static_cast<size_t>(-1) || InLeft != 0 || R != 0)
        return std::nullopt; // R > 0 counts lossy conversions
    Out.resize(Out.size() - OutLeft);
    return Out;
}

std::string NonAscii() {
    std::string Set;
    for (int C = 0x80; C < 0x100; ++C)
        Set += static_cast<char>(C);
    return Set;
}

// The %-directives of a format string, "%%" left out: each from its "%" to
// its type letter, as the caller's Format reads it.
std::vector<std::string> Directives(const std::string& Fmt) {
    std::vector<std::string> Result;
    for (size_t I = 0; I < Fmt.size(); ++I) {
        if (Fmt[I] != '%')
            continue;
        if (I + 1 < Fmt.size() && Fmt[I + 1] == '%') {
            ++I;
            continue;
        }
        size_t J = I + 1;
        while (J < Fmt.size() && (std::isdigit(static_cast<unsigned char>(Fmt[J])) ||
                                  Fmt[J] == '.' || Fmt[J] == '-' || Fmt[J] == ':'))
            ++J;
        Result.push_back(Fmt.substr(I, J < Fmt.size() ? J - I + 1 : J - I));
        I = J;
    }
    return Result;
}

// i for an integer directive, s for a text one, ? for anything else.
std::string KindsOf(const std::vector<std::string>& Dirs) {
    std::string Kinds;
    for (const std::string& D : Dirs) {
        char T = D.back();
        Kinds += (T == 'd' || T == 'u' || T == 'x' || T == 'X') ? 'i' : T == 's' ? 's' : '?';
    }
    return Kinds;
}

struct TRawLine {
    int Number;
    std::string Key;
};

// The key lines of the file as written, by a plain reading of the INI layout.
std::vector<TRawLine> RawKeys(const std::string& Bytes, std::vector<std::string>& Sections,
                              std::vector<int>& BadLines) {
    std::vector<TRawLine> Keys;
    std::istringstream In(Bytes);
    std::string Line;
    int Number = 0;
    while (std::getline(In, Line)) {
        ++Number;
        if (Line.empty() || Line[0] == ';')
            continue;
        if (Line[0] == '[') {
            Sections.push_back(Line);
            continue;
        }
        size_t Eq = Line.find('=');
        if (Eq == std::string::npos || Eq == 0) {
            BadLines.push_back(Number);
            continue;
        }
        Keys.push_back({Number, Line.substr(0, Eq)});
    }
    return Keys;
}

class LangFileTest : public ::testing::TestWithParam<TLangFile> {};

TEST_P(LangFileTest, EveryKeyIsPresentAndNotEmpty) {
    const TLangFile& L = GetParam();
    TIniFile Ini(PathOf(L));
    for (const std::string& Key : AllKeys())
        EXPECT_NE(Ini.ReadString("main", Key, ""), "") << L.Name << ": " << Key;
}

TEST_P(LangFileTest, FileIsInItsCodePage) {
    const TLangFile& L = GetParam();
    std::string Bytes = ReadBytes(PathOf(L));
    ASSERT_FALSE(Bytes.empty()) << PathOf(L);

    std::optional<std::string> Utf8 = Convert(Bytes, L.CodePage, "UTF-8");
    ASSERT_TRUE(Utf8) << L.Name << " holds bytes that are not " << L.CodePage;
    std::optional<std::string> Back = Convert(*Utf8, "UTF-8", L.CodePage);
    ASSERT_TRUE(Back);
    EXPECT_EQ(*Back, Bytes) << L.Name << " does not survive a round trip through " << L.CodePage;

    // Written in the code page, not left in UTF-8: a code-page text with
    // letters beyond ASCII is practically never valid UTF-8 as well.
    bool Ascii = Bytes.find_first_of(NonAscii()) == std::string::npos;
    if (!Ascii) {
        EXPECT_FALSE(Convert(Bytes, "UTF-8", "UTF-8")) << L.Name << " looks like UTF-8";
    }

    std::optional<std::string> Wide = Convert(Bytes, L.CodePage, "UTF-32LE");
    ASSERT_TRUE(Wide);
    for (size_t I = 0; I + 4 <= Wide->size(); I += 4) {
        char32_t C = static_cast<unsigned char>((*Wide)[I]) |
                     static_cast<unsigned char>((*Wide)[I + 1]) << 8 |
                     static_cast<unsigned char>((*Wide)[I + 2]) << 16 |
                     static_cast<unsigned char>((*Wide)[I + 3]) << 24;
        bool Known = C < 0x80 || (C >= L.BlockFrom && C <= L.BlockTo) ||
                     std::u32string_view(L.Extra).find(C) != std::u32string_view::npos;
        if (std::string(L.Name) == "lngUkrainian" && NotUkrainian.find(C) != std::u32string::npos)
            Known = false;
        EXPECT_TRUE(Known) << L.Name << ": U+" << std::hex << std::uppercase
                           << static_cast<uint32_t>(C) << " is no letter of the language";
    }

    // LF line ends, no control characters inside the texts.
    EXPECT_EQ(Bytes.back(), '\n') << L.Name;
    for (unsigned char C : Bytes)
        EXPECT_TRUE(C >= 0x20 || C == '\n') << L.Name << ": control byte " << int(C);

    // The first line is an ASCII comment that names the code page.
    std::string First = Bytes.substr(0, Bytes.find('\n'));
    EXPECT_EQ(First.rfind(";", 0), 0u) << L.Name;
    for (unsigned char C : First)
        EXPECT_LT(C, 0x80) << L.Name << ": first line not ASCII";
    EXPECT_NE(First.find(L.Number), std::string::npos) << L.Name << ": " << First;
}

TEST_P(LangFileTest, HoldsOnlyKnownKeysOnceInSectionMain) {
    const TLangFile& L = GetParam();
    std::vector<std::string> Sections;
    std::vector<int> BadLines;
    std::vector<TRawLine> Keys = RawKeys(ReadBytes(PathOf(L)), Sections, BadLines);

    EXPECT_EQ(Sections, std::vector<std::string>{"[main]"}) << L.Name;
    EXPECT_TRUE(BadLines.empty()) << L.Name << ": line " << BadLines.front()
                                  << " is neither comment, section nor key";

    std::vector<std::string> Known = AllKeys();
    std::set<std::string> KnownSet(Known.begin(), Known.end());
    std::map<std::string, int> SeenFolded; // the reader ignores case
    for (const TRawLine& K : Keys) {
        EXPECT_TRUE(KnownSet.count(K.Key))
            << L.Name << " line " << K.Number << ": unknown key " << K.Key;
        std::string Folded;
        for (char C : K.Key)
            Folded += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        auto [It, New] = SeenFolded.emplace(Folded, K.Number);
        EXPECT_TRUE(New) << L.Name << " line " << K.Number << ": " << K.Key << " repeats line "
                         << It->second << " (the first one wins)";
    }
    EXPECT_EQ(Keys.size(), Known.size()) << L.Name;
}

TEST_P(LangFileTest, PlaceholdersMatchTheEnglishTexts) {
    const TLangFile& L = GetParam();
    TIniFile Ini(PathOf(L));
    TIniFile English(PathOf(LangFiles[0]));
    for (const std::string& Key : AllKeys()) {
        std::string Text = Ini.ReadString("main", Key, "");
        EXPECT_EQ(Directives(Text), Directives(English.ReadString("main", Key, "")))
            << L.Name << ": " << Key << " = " << Text;
        if (!FormattedKeys.count(Key)) {
            EXPECT_EQ(Text.find('%'), std::string::npos)
                << L.Name << ": " << Key << " is shown unformatted but holds a %";
        }
    }
}

TEST_P(LangFileTest, TextsSurviveTheirWayToTheUser) {
    const TLangFile& L = GetParam();
    TIniFile Ini(PathOf(L));
    for (const std::string& Key : AllKeys()) {
        std::string Text = Ini.ReadString("main", Key, "");
        // A quote left in a text means the enclosing pair was not balanced;
        // the details box would also show it as an apostrophe.
        EXPECT_EQ(Text.find('"'), std::string::npos) << L.Name << ": " << Key;
        EXPECT_EQ(Text.rfind('~', 0), std::string::npos) << L.Name << ": " << Key;
    }
    for (const std::string& Key : PrefixKeys) {
        // The reader drops unquoted trailing blanks; the separator must survive.
        std::string Text = Ini.ReadString("main", Key, "");
        ASSERT_GE(Text.size(), 2u) << L.Name << ": " << Key;
        EXPECT_EQ(Text.back(), ' ') << L.Name << ": " << Key << " = [" << Text << "]";
        EXPECT_NE(Text[Text.size() - 2], ' ') << L.Name << ": " << Key;
    }
    for (const std::string& Key : ReportedKeys) {
        std::string Text = Ini.ReadString("main", Key, "");
        EXPECT_EQ(Text.find_first_of("<>&"), std::string::npos) << L.Name << ": " << Key;
    }
    // The instructions of step 2 name the Next button by its caption.
    EXPECT_NE(
        Ini.ReadString("main", "lbl_connectcard", "").find(Ini.ReadString("main", "lbl_Next", "")),
        std::string::npos)
        << L.Name;
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, LangFileTest, ::testing::ValuesIn(LangFiles),
                         [](const ::testing::TestParamInfo<TLangFile>& Info) {
                             return std::string(Info.param.Name);
                         });

TEST(LangFiles, EveryTranslationDiffersFromEnglish) {
    TIniFile English(PathOf(LangFiles[0]));
    for (size_t I = 1; I < std::size(LangFiles); ++I) {
        TIniFile Ini(PathOf(LangFiles[I]));
        // A few short captions may be the same word in both ("Port", "Firmware").
        int Same = 0;
        for (const std::string& Key : AllKeys())
            if (Ini.ReadString("main", Key, "") == English.ReadString("main", Key, ""))
                ++Same;
        EXPECT_LE(Same, 5) << LangFiles[I].Name << " is largely a copy of English";
    }
}

// Each format string through Format with the argument its caller passes, of
// the caller's type, and the argument found again in the result.
TEST(LangFiles, FormattedTextsFormatWithTheCallersArguments) {
    struct {
        const char* Key;
        TFormatArg Arg;
        const char* Shown;
    } Cases[] = {
        {"msg_CheckingPort", uint16_t(0x3BC), "3BC"},
        {"msg_VelkSearch", uint16_t(0x278), "278"},
        {"err_ExceedsMax", std::string("37812"), "37812"},
        {"err_NotHex", std::string("12G"), "12G"},
        {"err_NetError", std::string("Connection refused"), "Connection refused"},
        {"err_CantReadVelkVersion", uint32_t(3000000000u), "3000000000"},
        {"err_CardErrorCode", uint16_t(0x6A82), "6A82"},
    };
    for (const TLangFile& L : LangFiles) {
        TIniFile Ini(PathOf(L));
        for (const auto& C : Cases) {
            std::string Fmt = Ini.ReadString("main", C.Key, "");
            try {
                std::string Text = Format(Fmt, {C.Arg});
                EXPECT_NE(Text.find(C.Shown), std::string::npos)
                    << L.Name << ": " << C.Key << " gave " << Text;
            } catch (const Exception& E) {
                ADD_FAILURE() << L.Name << ": " << C.Key << ": " << E.Message();
            }
        }
    }
}

TEST(LangFiles, EnglishTextsTakeWhatTheirCallersPass) {
    TIniFile English(PathOf(LangFiles[0]));
    for (const auto& [Key, Kinds] : FormattedKeys)
        EXPECT_EQ(KindsOf(Directives(English.ReadString("main", Key, ""))), Kinds) << Key;
}

TEST(LangFiles, DirectiveScannerReadsFormatSyntax) {
    struct {
        const char* Fmt;
        std::vector<std::string> Dirs;
    } Cases[] = {
        {"plain", {}},
        {"100%% sure", {}},
        {"port 0x%X...", {"%X"}},
        {"sw %.4X, %s and %u", {"%.4X", "%s", "%u"}},
        {"%-8d|%0:s", {"%-8d", "%0:s"}},
        {"cut %", {"%"}},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(Directives(C.Fmt), C.Dirs) << C.Fmt;
    EXPECT_EQ(KindsOf(Directives("%.4X %s %d %u %x %f")), "isiii?");
}

} // namespace
