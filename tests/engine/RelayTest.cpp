// The card authentication relay: CardAuth between the virtual card's card
// manager and the update server simulator, and the helpers it builds on.

#include "RelayFixture.h"

#include "CardRelay.h"
#include "CommonGUI.h"
#include "Format.h"
#include "KtCardAPIMain.h"

using namespace enginetest;
using namespace relaytest;

namespace {

const std::string kSelectCardManager = "00A4040007A0000000030000";
const std::string kFetchFci = "00C0000012";
const std::string kGetAuthAnswer = "00C000001C";

// A scripted INITIALIZE UPDATE reply for the card to relay next.
TSimReply SecondCommand(const std::string& Apdu) {
    TSimReply r;
    r.Command = "cmdCardAuth";
    r.HttpStatus = 200;
    r.StatusMessage = "The card is authenticated.";
    r.NorvaCommand = Apdu;
    return r;
}

std::string Envelope(const std::string& Command, const std::string& Content) {
    return "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate ProtoVersion='1' "
           "SessionID='1001' CardSerial='305419896'><Command cmdName='" +
           Command + "'><Body><" + Command + ">" + Content + "</" + Command +
           "></Body></Command></NVUpdate></x:packet>";
}

class CardAuthTest : public RelayFixture {
protected:
    // A card connected straight from the reader, without the card check;
    // for the cases that never reach the server.
    void ConnectCard(const std::string& CardScenario) {
        Engine->Card.reset();
        Engine->Readers.reset();
        Sandbox->InsertCard(0, CardScenario);
        Engine->CardApi = std::make_unique<TKtCardAPI>(0);
        Engine->Readers = std::move(Engine->CardApi->Readers);
        Engine->Card = Engine->Readers->Items(0).Connect(1);
        CardCommandsBefore = Sandbox->CardCommands(0).size();
    }

    const TProgress kFirstPhases = {
        {4, "Connecting ..."}, {4, "Talking to the card"}, {4, "Talking to the server"}};
};

} // namespace

TEST_F(CardAuthTest, BothAuthenticationCommandsRelayed) {
    StartSession("preset norva\n", BaseScenario());
    const std::string command = Engine->CardCommand;
    Msg = "caller";
    ASSERT_TRUE(Auth()) << Msg << " / " << Details;
    EXPECT_EQ(Msg, "The secure channel is open.");
    EXPECT_EQ(Details, "5 commands follow");
    ASSERT_TRUE(Data);
    EXPECT_EQ(Data.Name(), "data");
    EXPECT_TRUE(Data.SelectSingleNode("./CardCmdSeq/CardCmd"));
    EXPECT_EQ(Engine->CardCommand, command);
    EXPECT_TRUE(Engine->Card);

    const TProgress progress = {{4, "Connecting ..."},
                                {4, "Talking to the card"},
                                {4, "Talking to the server"},
                                {4, "Talking to the card"},
                                {4, "Talking to the server"}};
    EXPECT_EQ(Progress, progress);

    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Outcome, "card authenticated, EXTERNAL AUTHENTICATE issued");
    const std::string& reply = requests[0].ReplyXml;
    const size_t from = reply.find("<norva_command>") + 15;
    const std::string extAuth = reply.substr(from, reply.find("</norva_command>") - from);
    EXPECT_EQ(extAuth.size(), 2u * (5 + 16)) << extAuth;
    // INITIALIZE UPDATE is answered 61 1C: the 28 bytes come by GET RESPONSE.
    const std::vector<std::string> apdus = {kSelectCardManager, kFetchFci, InitializeUpdate(),
                                            kGetAuthAnswer, extAuth};
    EXPECT_EQ(CardCommands(), apdus);
    const std::string answer = CardAnswerTo(kGetAuthAnswer);
    ASSERT_EQ(answer.size(), 60u) << answer;
    EXPECT_EQ(requests[0].Packet,
              Envelope("cmdCardAuth",
                       "<CardResponse code='36864'>" + answer.substr(0, 56) + "</CardResponse>"));
    // EXTERNAL AUTHENTICATE answered 90 00 directly: the two bytes are the answer.
    EXPECT_EQ(CardAnswerTo(extAuth), "9000");
    EXPECT_EQ(requests[1].Packet,
              Envelope("cmdCardAuthRes", "<CardResponse code='36864'>9000</CardResponse>"));
}

TEST_F(CardAuthTest, LowerCaseFirstCommandPasses) {
    StartSession("preset norva\n", BaseScenario());
    Engine->CardCommand = LowerCaseAscii(InitializeUpdate());
    ASSERT_TRUE(Auth()) << Msg << " / " << Details;
    const auto apdus = CardCommands();
    ASSERT_GE(apdus.size(), 3u);
    EXPECT_EQ(apdus[2], InitializeUpdate());
    EXPECT_EQ(Engine->CardCommand, LowerCaseAscii(InitializeUpdate()));
}

TEST_F(CardAuthTest, CardManagerRefusesTheSelection) {
    ConnectCard("preset norva\non 00A4040007A000000003 reply 6A82\n");
    Engine->CardCommand = InitializeUpdate();
    Details = "caller";
    EXPECT_FALSE(Auth());
    EXPECT_EQ(Msg, "Card communication failed");
    EXPECT_EQ(Details, "Status word 6A82");
    EXPECT_EQ(Format(Translate("err_CardErrorCode"), {27266}), Details);
    EXPECT_EQ(Progress, (TProgress{{4, "Connecting ..."}}));
    EXPECT_EQ(CardCommands(), std::vector<std::string>{kSelectCardManager});
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(Data);
}

TEST_F(CardAuthTest, FirstCommandThatIsNoHexText) {
    for (const std::string bad :
         {"8050000008112233445566778", "8050000008112233445566778G", "80 50", "0x8050"}) {
        ConnectCard("preset norva\n");
        Engine->CardCommand = bad;
        Progress.clear();
        Msg = Details = "";
        EXPECT_FALSE(Auth()) << bad;
        EXPECT_EQ(Msg, "Data corrupted") << bad;
        EXPECT_EQ(Details, "Not hex data") << bad;
        EXPECT_EQ(Progress, (TProgress{{4, "Connecting ..."}})) << bad;
        // The card got the selection of its card manager and nothing else.
        EXPECT_EQ(CardCommands(), (std::vector<std::string>{kSelectCardManager, kFetchFci})) << bad;
    }
    EXPECT_TRUE(Requests().empty());
}

TEST_F(CardAuthTest, CommandTextsRefusedBeforeTheCard) {
    // An empty first command passes the hex test but is no command; the
    // failure reaches the caller and the card stays held.
    ConnectCard("preset norva\n");
    Engine->CardCommand = "";
    try {
        Auth();
        ADD_FAILURE() << "no failure";
    } catch (const EKtCardAPIException&) {
        ADD_FAILURE() << "a card failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Card command too short: ''");
    }
    EXPECT_TRUE(Engine->Card);
    EXPECT_EQ(Progress, (TProgress{{4, "Connecting ..."}, {4, "Talking to the card"}}));
    EXPECT_EQ(CardCommands(), (std::vector<std::string>{kSelectCardManager, kFetchFci}));

    // A second command that is no hex text: HexTextToBin's failure with the
    // lower-cased text.
    struct {
        std::string Second, Message;
    } cases[] = {{"8482XYZ0", "invalid hex2bin string input: 8482xyz0"},
                 {"84820", "invalid hex2bin string input: 84820"},
                 {"A", "Card command too short: 'a'"}};
    for (const auto& c : cases) {
        NextCase();
        StartSession("preset norva\n", BaseScenario());
        Server->AddReply(SecondCommand(c.Second));
        try {
            Auth();
            ADD_FAILURE() << c.Second;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
        EXPECT_TRUE(Engine->Card);
        EXPECT_EQ(Requests().size(), 1u);
        // Nothing after INITIALIZE UPDATE and its GET RESPONSE.
        EXPECT_EQ(CardCommands().size(), 4u) << c.Second;
    }
}

TEST_F(CardAuthTest, NoCardHeld) {
    StartSession("preset norva\n", BaseScenario());
    Engine->Card.reset();
    Msg = "caller";
    Details = "caller";
    EXPECT_FALSE(Auth());
    EXPECT_EQ(Msg, "Cannot connect to the card");
    EXPECT_EQ(Details, "");
    EXPECT_EQ(Progress, (TProgress{{4, "Connecting ..."}}));
    EXPECT_TRUE(CardCommands().empty());
    EXPECT_TRUE(Requests().empty());
}

TEST_F(CardAuthTest, CardLayerFailurePassesAndTheCardStays) {
    StartSession("preset norva\n", BaseScenario());
    Sandbox->RemoveCard(0);
    EXPECT_THROW(Auth(), EKtCardAPIException);
    EXPECT_TRUE(Engine->Card);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(CardAuthTest, FirstAnswerGivenDirectly) {
    // Without 61 xx the answer array has the 28 bytes asked for: the status
    // word and zeros. The server finds no SCP02 key information in it.
    StartSession("preset norva\non 8050 reply 9000\n", BaseScenario());
    EXPECT_FALSE(Auth());
    EXPECT_EQ(Msg, "The card could not be authenticated.");
    EXPECT_EQ(Details, "the card does not offer SCP02 (key information 0000)");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Packet,
              Envelope("cmdCardAuth", "<CardResponse code='36864'>9000" + std::string(52, '0') +
                                          "</CardResponse>"));
    EXPECT_EQ(Progress, kFirstPhases);
    EXPECT_EQ(CardCommands(),
              (std::vector<std::string>{kSelectCardManager, kFetchFci, InitializeUpdate()}));
}

TEST_F(CardAuthTest, AnswersThatAreNotSuccessAreReportedToo) {
    // INITIALIZE UPDATE refused: the empty-element form, reported all the
    // same; the server decides.
    StartSession("preset norva\non 8050 reply 6A88\n", BaseScenario());
    EXPECT_FALSE(Auth());
    EXPECT_EQ(Msg, "The card could not be authenticated.");
    EXPECT_EQ(Details, "INITIALIZE UPDATE answered 6A88");
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0].Packet, Envelope("cmdCardAuth", "<CardResponse code='27272'/>"));
}

TEST_F(CardAuthTest, SecondAnswered6300) {
    // The card manager authenticates the card; its answer to the host's
    // cryptogram is scripted.
    StartSession("preset norva\non 8482 reply 6300\n", BaseScenario());
    EXPECT_FALSE(Auth());
    EXPECT_EQ(Msg, "The card refused the server's authentication.");
    EXPECT_EQ(Details, "EXTERNAL AUTHENTICATE answered 6300");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Packet, Envelope("cmdCardAuthRes", "<CardResponse code='25344'/>"));
    EXPECT_EQ(Progress.size(), 5u);
    EXPECT_FALSE(Data);
}

TEST_F(CardAuthTest, ExchangesFailingOnTheNetwork) {
    for (const std::string command : {"cmdCardAuth", "cmdCardAuthRes"}) {
        NextCase();
        StartSession("preset norva\n", BaseScenario());
        TSimReply hangUp;
        hangUp.Command = command;
        hangUp.Mode = TSimReply::Close;
        Server->AddReply(hangUp);
        Msg = "caller";
        Details = "caller";
        EXPECT_FALSE(Auth()) << command;
        EXPECT_EQ(Msg, "caller") << command;
        const std::string prefix = Translate("err_CommErr");
        EXPECT_EQ(Details.rfind(prefix, 0), 0u) << Details;
        EXPECT_GT(Details.size(), prefix.size()) << command;
        EXPECT_FALSE(Data);
        // After the first exchange failed the second command is never sent.
        const bool first = command == "cmdCardAuth";
        EXPECT_EQ(CardCommands().size(), first ? 4u : 5u) << command;
        EXPECT_EQ(Requests().size(), first ? 1u : 2u) << command;
        EXPECT_EQ(Progress.size(), first ? 3u : 5u) << command;
    }
}

TEST_F(CardAuthTest, RepliesWithoutTheNodesRead) {
    struct {
        std::string Command;
        std::set<std::string> Omit;
        size_t Requests;
    } cases[] = {{"cmdCardAuth", {"norva_command"}, 1},
                 {"cmdCardAuth", {"data"}, 1},
                 {"cmdCardAuthRes", {"data"}, 2}};
    for (const auto& c : cases) {
        NextCase();
        StartSession("preset norva\n", BaseScenario());
        TSimReply r;
        r.Command = c.Command;
        r.Omit = c.Omit;
        Server->AddReply(r);
        Details = "caller";
        EXPECT_FALSE(Auth()) << c.Command;
        EXPECT_EQ(Msg, "Invalid server reply format") << c.Command;
        EXPECT_EQ(Details, "") << c.Command;
        EXPECT_FALSE(Data);
        EXPECT_EQ(Requests().size(), c.Requests) << c.Command;
        EXPECT_EQ(CardCommands().size(), c.Requests == 1 ? 4u : 5u) << c.Command;
    }
}

TEST(CardRelayText, LowerCaseAscii) {
    EXPECT_EQ(LowerCaseAscii(""), "");
    EXPECT_EQ(LowerCaseAscii("80E6ABCDEF"), "80e6abcdef");
    // The neighbours of A and Z, and bytes above 127, stay as they are.
    EXPECT_EQ(LowerCaseAscii("@AZ[`az{"), "@az[`az{");
    EXPECT_EQ(LowerCaseAscii("\xC4\xD6\xDC\xC9"), "\xC4\xD6\xDC\xC9");
    EXPECT_EQ(LowerCaseAscii(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(CardRelayText, TextToBoolean) {
    struct {
        std::string Text;
        bool Value;
    } good[] = {{"true", true},   {"TRUE", true}, {"tRuE", true}, {"false", false},
                {"False", false}, {"1", true},    {"0", false},   {"-1", true},
                {"2", true},      {"0.0", false}, {"0.5", true},  {"1e3", true},
                {"+0", false},    {" 1 ", true},  {".5", true},   {"0E7", false}};
    for (const auto& c : good)
        EXPECT_EQ(TextToBoolean(c.Text), c.Value) << c.Text;
    for (const std::string bad :
         {"", "yes", "no", "t", "true ", " false", "1x", "0x1", "1e", "--1", ".", "1.2.3"}) {
        try {
            TextToBoolean(bad);
            ADD_FAILURE() << "'" << bad << "' converted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "'" + bad + "' is not a valid boolean value");
        }
    }
}

TEST(CardRelayPackets, BodiesAndEnvelope) {
    TRelayEngine engine;
    std::string packet;
    engine.BuildCardResponse("cmdCardAuth", 0x9000, "00AB", packet);
    EXPECT_EQ(packet, "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate "
                      "ProtoVersion='1'><Command cmdName='cmdCardAuth'><Body><cmdCardAuth>"
                      "<CardResponse code='36864'>00AB</CardResponse></cmdCardAuth></Body>"
                      "</Command></NVUpdate></x:packet>");
    engine.SessionID = 5;
    engine.CardSerial = 4294967295u;
    engine.BuildCardResponse("cmdCardAuthRes", 0x6300, "", packet);
    EXPECT_EQ(packet, "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate "
                      "ProtoVersion='1' SessionID='5' CardSerial='4294967295'><Command "
                      "cmdName='cmdCardAuthRes'><Body><cmdCardAuthRes><CardResponse "
                      "code='25344'/></cmdCardAuthRes></Body></Command></NVUpdate></x:packet>");

    engine.SessionID = 0;
    engine.BuildCommandResult("EXT", 36864, "", packet);
    EXPECT_NE(packet.find("<Body><cmdCardAppletUpdateRes><CardCommandRes name='EXT' "
                          "code='36864'></CardCommandRes></cmdCardAppletUpdateRes></Body>"),
              std::string::npos)
        << packet;
    // Server-given names and failure texts cannot break the packet.
    engine.BuildCommandResult("it's <a> & \"b\"", 4294967295u, "x < y & z", packet);
    EXPECT_NE(packet.find("<CardCommandRes name='it&apos;s &lt;a&gt; &amp; &quot;b&quot;' "
                          "code='4294967295'>x &lt; y &amp; z</CardCommandRes>"),
              std::string::npos)
        << packet;
    // Line breaks and tabs as character references: the packet stays one
    // line and a parser gives them back unchanged, also in an attribute.
    engine.BuildCommandResult("a\tb", 0, "x\n\ry", packet);
    EXPECT_NE(packet.find("<CardCommandRes name='a&#9;b' code='0'>x&#10;&#13;y</CardCommandRes>"),
              std::string::npos)
        << packet;
    EXPECT_EQ(packet.find_first_of("\r\n\t"), std::string::npos);
}
