#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "IniFile.h"
#include "TestFiles.h"

namespace {

struct TCase {
    const char* What;
    std::string File;
    std::string Section;
    std::string Key;
    std::string Want; // "<default>" when the default comes back
};

TEST(IniFile, LookupFollowsTheProfileStringRules) {
    const std::string Long(3000, 'x');
    const TCase Cases[] = {
        {"plain", "[main]\nlbl_Next=Next\n", "main", "lbl_Next", "Next"},
        {"key without regard to case", "[main]\nLBL_NEXT=Next\n", "main", "lbl_next", "Next"},
        {"section without regard to case", "[MAIN]\nk=v\n", "Main", "k", "v"},
        {"blanks around key and text", "[main]\n  k \t=  \t two words \t\n", "main", "k",
         "two words"},
        {"blanks inside brackets", "[ main ]\nk=v\n", "main", "k", "v"},
        {"blank lines and indented header", "\n\n  [main]\n\nk=v\n", "main", "k", "v"},
        {"double quotes", "[main]\nk=  \"  quoted text \"  \n", "main", "k", "  quoted text "},
        {"single quotes", "[main]\nk='x'\n", "main", "k", "x"},
        {"one pair of quotes only", "[main]\nk=\"\"x\"\"\n", "main", "k", "\"x\""},
        {"unmatched quotes stay", "[main]\nk=\"x'\n", "main", "k", "\"x'"},
        {"a lone quote stays", "[main]\nk=\"\n", "main", "k", "\""},
        {"quotes around nothing count as empty", "[main]\nk=\"\"\n", "main", "k", "<default>"},
        {"inner quotes stay", "[main]\nk=say \"hi\" now\n", "main", "k", "say \"hi\" now"},
        {"equals sign in the text", "[main]\nk=a=b\n", "main", "k", "a=b"},
        {"format string passes", "[main]\nk=%s of %d%%\n", "main", "k", "%s of %d%%"},
        {"8-bit text passes", "[main]\nk=\xC0\xEB\xFF\n", "main", "k", "\xC0\xEB\xFF"},
        {"3000 characters cut to 2047", "[main]\nk=" + Long + "\n", "main", "k",
         std::string(2047, 'x')},
        {"quotes removed before the cut", "[main]\nk=\"" + Long + "\"\n", "main", "k",
         std::string(2047, 'x')},
        {"empty text counts as missing", "[main]\nk=\n", "main", "k", "<default>"},
        {"blank text counts as missing", "[main]\nk=   \n", "main", "k", "<default>"},
        {"comment line", "[main]\n;k=commented\nk=real\n", "main", "k", "real"},
        {"indented comment line", "[main]\n   ;k=commented\n", "main", "k", "<default>"},
        {"first of repeated keys wins", "[main]\nk=first\nK=second\n", "main", "k", "first"},
        {"an empty first key hides a later one", "[main]\nk=\nk=second\n", "main", "k",
         "<default>"},
        {"CR LF line ends", "[main]\r\nk=v\r\nj=w\r\n", "main", "j", "w"},
        {"no line end at the end", "[main]\nk=v", "main", "k", "v"},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF[main]\nk=v\n", "main", "k", "v"},
        {"other section", "[other]\nk=v\n", "main", "k", "<default>"},
        {"key before any section", "k=v\n[main]\n", "main", "k", "<default>"},
        {"key in the next section", "[main]\nj=v\n[other]\nk=v\n", "main", "k", "<default>"},
        {"only the first section of a name", "[main]\nj=v\n[other]\n[main]\nk=v\n", "main", "k",
         "<default>"},
        {"line without equals sign", "[main]\nk\nk=v\n", "main", "k", "v"},
        {"header without closing bracket is no header", "[main]\n[broken\nk=v\n", "main", "k", "v"},
        {"text after the closing bracket", "[main] ; note\nk=v\n", "main", "k", "v"},
        {"empty key asked", "[main]\n=v\n", "main", "", "<default>"},
        {"no prefix match", "[main]\nkey=v\n", "main", "ke", "<default>"},
        {"empty file", "", "main", "k", "<default>"},
        {"NUL bytes do not end the text", std::string("[main]\nk=a\0b\n", 13), "main", "k",
         std::string("a\0b", 3)},
    };
    TTempDir Dir;
    for (const auto& C : Cases) {
        TIniFile Ini(Dir.Write("t.ini", C.File));
        std::string Want = C.Want == "<default>" ? "DEF" : C.Want;
        EXPECT_EQ(Ini.ReadString(C.Section, C.Key, "DEF"), Want) << C.What;
        EXPECT_EQ(TIniFile::ReadIniText(C.File, C.Section, C.Key, "DEF"), Want) << C.What;
    }
}

TEST(IniFile, MissingOrUnreadableFileAnswersLikeAFileWithoutKeys) {
    TTempDir Dir;
    EXPECT_EQ(TIniFile((Dir.Path() / "none.ini").string()).ReadString("main", "k", "d"), "d");
    EXPECT_EQ(TIniFile(Dir.Path().string()).ReadString("main", "k", "d"), "d") << "a folder";
    EXPECT_EQ(TIniFile("").ReadString("main", "k", "d"), "d");
    EXPECT_EQ(TIniFile("/dev/zero").ReadString("main", "k", "d"), "d") << "not a regular file";

    // Root reads any file, so the lookups run in a child without its rights;
    // the folder stays open to every user.
    std::filesystem::permissions(Dir.Path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    std::string Locked = Dir.Write("locked.ini", "[main]\nk=v\n");
    const auto Lookup = [&] { return TIniFile(Locked).ReadString("main", "k", "d"); };
    std::filesystem::permissions(Locked, std::filesystem::perms::none);
    EXPECT_EQ(nvtest::InChildWithoutRoot(Lookup), "d");
    // The same child reads the file once it may.
    std::filesystem::permissions(Locked, std::filesystem::perms::others_read);
    EXPECT_EQ(nvtest::InChildWithoutRoot(Lookup), "v");
}

TEST(IniFile, EveryLookupReadsTheFileAfresh) {
    TTempDir Dir;
    TIniFile Ini(Dir.Write("t.ini", "[main]\nk=old\n"));
    EXPECT_EQ(Ini.ReadString("main", "k", ""), "old");
    Dir.Write("t.ini", "[main]\nk=new\n");
    EXPECT_EQ(Ini.ReadString("main", "k", ""), "new");
    std::filesystem::remove(Ini.FileName());
    EXPECT_EQ(Ini.ReadString("main", "k", "gone"), "gone");
}

} // namespace
