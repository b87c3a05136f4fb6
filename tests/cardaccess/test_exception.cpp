#include "KtCardAPIMain.h"

#include <gtest/gtest.h>

namespace {

struct TCase {
    uint32_t Code;
    const char* Hex;
    const char* Description;
};

class ExceptionMessage : public ::testing::TestWithParam<TCase> {};

TEST_P(ExceptionMessage, IsMsgLfCrCodeLfCrDescription) {
    const TCase& C = GetParam();
    const EKtCardAPIException E("Step failed", static_cast<int32_t>(C.Code));
    EXPECT_EQ(E.ErrorCode, static_cast<int32_t>(C.Code));
    EXPECT_EQ(E.Message(), std::string("Step failed\x0A\x0DSmartCard API error $") + C.Hex +
                               "\x0A\x0D" + C.Description);
    EXPECT_STREQ(E.what(), E.Message().c_str());
}

// The ends of both ranges of known codes, their neighbours outside, the
// one text with two blanks, and codes the platform has no text for.
INSTANTIATE_TEST_SUITE_P(
    Codes, ExceptionMessage,
    ::testing::Values(
        TCase{0x80100001, "80100001", "An internal consistency check failed."},
        TCase{0x8010000B, "8010000B",
              "The smart card cannot be accessed because of other connections outstanding."},
        TCase{0x8010001D, "8010001D", "The Smart card resource manager is not running."},
        TCase{0x8010002E, "8010002E", "Cannot find a smart card reader."},
        TCase{0x8010002F, "8010002F",
              "A communications error with the smart card has been detected.  Retry the "
              "operation."},
        TCase{0x80100030, "80100030",
              "The requested key container does not exist on the smart card."},
        TCase{0x80100065, "80100065",
              "The reader cannot communicate with the smart card, due to ATR configuration "
              "conflicts."},
        TCase{0x80100069, "80100069",
              "The smart card has been removed, so that further communication is not possible."},
        TCase{0x8010006F, "8010006F", "No PIN was presented to the smart card."},
        TCase{0, "0", "Unknown error code."}, TCase{0x80100000, "80100000", "Unknown error code."},
        TCase{0x80100031, "80100031", "Unknown error code."},
        TCase{0x80100064, "80100064", "Unknown error code."},
        TCase{0x80100070, "80100070", "Unknown error code."},
        TCase{0x5, "5", "Unknown error code."},
        TCase{0xFFFFFFFF, "FFFFFFFF", "Unknown error code."}));

TEST(CardAPIException, IsAnExceptionOfTheSystem) {
    try {
        throw EKtCardAPIException("Error when establishing context", 0x10);
    } catch (const Exception& E) {
        EXPECT_EQ(
            E.Message().rfind("Error when establishing context\n\rSmartCard API error $10\n\r", 0),
            0u);
    }
}

} // namespace
