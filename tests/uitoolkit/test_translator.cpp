#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "CommonGUI.h"
#include "SysUtils.h"
#include "TestFiles.h"

namespace {

const std::string English = "[main]\n"
                            "msg_Done=Done\n"
                            "msg_OnlyEnglish=English only\n"
                            "msg_EmptyInRussian=English for empty\n"
                            "MSG_CAPS=Capitals\n"
                            "msg_Long=" +
                            std::string(3000, 'L') +
                            "\n"
                            "msg_Quoted=   \"  padded text  \"   \n"
                            "err_NetError=Network error: %s\n";

const std::string Russian = "[main]\n"
                            "msg_Done=\xC3\xEE\xF2\xEE\xE2\xEE\n" // "Готово" in CP1251
                            "msg_EmptyInRussian=\n";

// Language files in a folder of the test's own, reached through LangDir.
class TranslatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir.Write("lang/lngEnglish.ini", English);
        Dir.Write("lang/lngRussian.ini", Russian);
        LangDir = (Dir.Path() / "lang").string() + "/";
    }
    void TearDown() override {
        Translator.reset();
        LangDir = "lang/";
    }

    TTempDir Dir;
};

TEST(Languages, ValueNamesAndFiles) {
    const char* Names[] = {"lngEnglish",   "lngCroatian",     "lngFrench",  "lngGerman",
                           "lngItalian",   "lngPolish",       "lngRussian", "lngSpanish",
                           "lngUkrainian", "lngPortugueseBR", "lngPersian"};
    static_assert(sizeof(TLanguageID) == 1);
    ASSERT_EQ(std::size(Names), static_cast<size_t>(LanguageCount));
    for (int I = 0; I < LanguageCount; ++I)
        EXPECT_STREQ(LanguageIDName(static_cast<TLanguageID>(I)), Names[I]);
    EXPECT_EQ(lngPersian, 10);
    EXPECT_EQ(LangDir, "lang/");
    EXPECT_EQ(TUITranslator::LangFileName(lngPersian), "lang/lngPersian.ini");
    EXPECT_EQ(TUITranslator::LangFileName(lngPortugueseBR), "lang/lngPortugueseBR.ini");
}

TEST(Languages, CharacterSets) {
    const std::pair<TLanguageID, int> Cases[] = {
        {lngEnglish, 0},   {lngFrench, 0},       {lngGerman, 0},     {lngItalian, 0},
        {lngSpanish, 0},   {lngPortugueseBR, 0}, {lngCroatian, 238}, {lngPolish, 238},
        {lngRussian, 204}, {lngUkrainian, 204},  {lngPersian, 255},
    };
    for (auto [L, Cs] : Cases)
        EXPECT_EQ(TUITranslator::CharsetOf(L), Cs) << LanguageIDName(L);
}

TEST_F(TranslatorTest, CreationNeedsTheEnglishFile) {
    std::filesystem::remove(Dir.Path() / "lang/lngEnglish.ini");
    try {
        TUITranslator T;
        ADD_FAILURE() << "created without the English file";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Internal error. String INI file not found");
    }
    std::filesystem::create_directory(Dir.Path() / "lang/lngEnglish.ini");
    EXPECT_THROW(TUITranslator T, Exception) << "a folder is no file";
}

TEST_F(TranslatorTest, FallsBackToEnglishThenToTheKey) {
    TUITranslator T;
    EXPECT_EQ(T.Language, lngEnglish);
    T.Language = lngRussian;
    struct TCase {
        const char* Key;
        std::string Want;
        size_t Lookups;
    };
    const TCase Cases[] = {
        {"msg_Done", "\xC3\xEE\xF2\xEE\xE2\xEE", 1},
        {"msg_OnlyEnglish", "English only", 2},
        {"msg_EmptyInRussian", "English for empty", 2},
        {"msg_Nowhere", "msg_Nowhere", 2},
        {"~lbl_Next", "~lbl_Next", 2}, // a message key keeps its "~"
        {"", "", 0},
    };
    for (const auto& C : Cases) {
        size_t Before = T.LookupCount();
        EXPECT_EQ(T.TranslateString(C.Key), C.Want) << C.Key;
        EXPECT_EQ(T.LookupCount() - Before, C.Lookups) << C.Key;
    }
}

TEST_F(TranslatorTest, EnglishIsLookedUpOnce) {
    TUITranslator T;
    size_t Before = T.LookupCount();
    EXPECT_EQ(T.TranslateString("msg_Nowhere"), "msg_Nowhere");
    EXPECT_EQ(T.LookupCount() - Before, 1u);
    EXPECT_EQ(T.TranslateString("msg_Done"), "Done");
    EXPECT_EQ(T.LookupCount() - Before, 2u);
}

TEST_F(TranslatorTest, MissingLanguageFileFallsBackToEnglish) {
    TUITranslator T;
    T.Language = lngPersian;
    EXPECT_EQ(T.TranslateString("msg_Done"), "Done");
    EXPECT_EQ(T.TranslateString("msg_Nowhere"), "msg_Nowhere");
}

TEST_F(TranslatorTest, TextsFollowTheFileRules) {
    TUITranslator T;
    EXPECT_EQ(T.TranslateString("msg_Long"), std::string(2047, 'L'));
    EXPECT_EQ(T.TranslateString("msg_Quoted"), "  padded text  ");
    EXPECT_EQ(T.TranslateString("msg_caps"), "Capitals");
    EXPECT_EQ(T.TranslateString("err_NetError"), "Network error: %s") << "format strings unchanged";
}

TEST_F(TranslatorTest, EditedFileGivesItsNewTextAtTheNextCall) {
    TUITranslator T;
    T.Language = lngRussian;
    EXPECT_EQ(T.TranslateString("msg_OnlyEnglish"), "English only");
    Dir.Write("lang/lngRussian.ini", "[main]\nmsg_OnlyEnglish=now Russian\n");
    EXPECT_EQ(T.TranslateString("msg_OnlyEnglish"), "now Russian");
}

TEST_F(TranslatorTest, TranslateUsesTheProgramTranslator) {
    std::string Text = "old";
    Translate("msg_Done", Text);
    EXPECT_EQ(Text, "msg_Done") << "no translator: the key";
    Translator = std::make_unique<TUITranslator>();
    Translate("msg_Done", Text);
    EXPECT_EQ(Text, "Done");
    Translator->Language = lngRussian;
    EXPECT_EQ(Translate("msg_Done"), "\xC3\xEE\xF2\xEE\xE2\xEE");
    Translator.reset();
    EXPECT_EQ(Translate("msg_Done"), "msg_Done");
}

// The folder is relative to the working directory at each access.
TEST_F(TranslatorTest, RelativeFolderFollowsTheWorkingDirectory) {
    LangDir = "lang/";
    const auto Old = std::filesystem::current_path();
    TTempDir Empty, Other;
    Other.Write("lang/lngEnglish.ini", "[main]\nmsg_Done=Other done\n");

    std::filesystem::current_path(Empty.Path());
    EXPECT_THROW(TUITranslator T, Exception) << "no language folder";

    std::filesystem::current_path(Dir.Path());
    TUITranslator T;
    EXPECT_EQ(T.TranslateString("msg_Done"), "Done");
    std::filesystem::current_path(Other.Path());
    EXPECT_EQ(T.TranslateString("msg_Done"), "Other done");
    std::filesystem::current_path(Old);
}

} // namespace
