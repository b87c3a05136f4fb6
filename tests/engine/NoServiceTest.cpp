// The card check when no PC/SC service answers: both passes fail to open the
// context. The test process points the PC/SC client at a socket that does
// not exist, so no system daemon is reached.

#include <gtest/gtest.h>

#include "CommonGUI.h"
#include "EngineTestSupport.h"
#include "UpdateNVProcess.h"

using namespace enginetest;

TEST(NoPcscService, BothPassesFailOnTheContext) {
    TTestSettings settings("127.0.0.1:1");
    TTestTranslator texts(EngineEnglishTexts());
    TNorvaUpdate engine;
    uint32_t slept = 0;
    engine.Hooks.Sleep = [&](uint32_t ms) { slept += ms; };
    std::string msg, details;
    int32_t action = -7;
    EXPECT_FALSE(engine.CheckPrerequisites(msg, details, action));
    EXPECT_EQ(msg, Translate("err_CardConnectErr"));
    EXPECT_EQ(details.rfind("Error when establishing context\n\rSmartCard API error $", 0), 0u)
        << details;
    EXPECT_EQ(action, -7);
    EXPECT_FALSE(engine.CardApi);
    EXPECT_FALSE(engine.Readers);
    EXPECT_FALSE(engine.Card);
    EXPECT_EQ(slept, 2000u);
}
