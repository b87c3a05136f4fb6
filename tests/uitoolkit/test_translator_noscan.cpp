#include <gtest/gtest.h>

#include "CommonGUI.h"
#include "TestFiles.h"

// This executable links the translator core alone, without Qt: the texts
// and their lookup need no window side.
TEST(TranslatorWithoutWindowSide, ServesMessagesAndFormKeys) {
    TTempDir Dir;
    Dir.Write("lang/lngEnglish.ini", "[main]\nmsg_Done=Done\nlbl_Next=Next\n");
    Dir.Write("lang/lngGerman.ini", "[main]\nlbl_Next=Weiter\n");
    LangDir = (Dir.Path() / "lang").string() + "/";

    TUITranslator Plain;
    EXPECT_EQ(Plain.TranslateString("msg_Done"), "Done");
    Plain.Language = lngGerman;
    EXPECT_EQ(Plain.LookupKeys({"~lbl_Next", "~msg_Done", "~lbl_None", "plain", ""}),
              (std::vector<std::string>{"Weiter", "Done", "lbl_None", "plain", ""}));
    // The file is open for the run alone.
    EXPECT_EQ(Plain.LookupKey("~lbl_Next"), "~lbl_Next");
    LangDir = "lang/";
}
