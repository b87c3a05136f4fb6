// The channel against the update server simulator, which reads every layer
// of the request with code of its own.

#include <gtest/gtest.h>

#include "CommonGUI.h"
#include "EngineTestSupport.h"
#include "UpdateNVProcess.h"
#include "UpdateServerSim.h"

using namespace enginetest;

namespace {

const std::string kReport =
    "<ClientVersion  verMajor='1' verMinor='0' verRelease='0' verBuild='1' clientType='Norva'/>"
    "<AppletInfo version='256' description='Norva applet'/>"
    "<PersonalizationInfo serial='305419896' personalizer='17185' date='789'/>"
    "<Language ID='lngEnglish'/>";

std::vector<std::string> HeaderNames(const TSimRequest& R) {
    std::vector<std::string> names;
    for (const auto& [name, value] : R.Headers)
        names.push_back(name);
    return names;
}

} // namespace

TEST(SimulatorChannel, HeadersInOrderAndCookieLast) {
    TSimScenario s;
    s.Key = TestKey;
    s.IV = TestIV;
    TUpdateServerSim server(s);
    TSimReply first;
    first.Index = 0;
    first.Headers = {"Set-Cookie: sid=s1; Path=/"};
    server.AddReply(first);
    server.Start();
    TTestSettings settings(server.Address());
    TTestTranslator texts(EngineEnglishTexts());
    SetProgramArguments({});

    TNorvaUpdate engine;
    const std::string cmd = "cmdCheckPrerequisites";
    const std::string packet =
        engine.WrapPacket(engine.WrapCommand(engine.WrapBody(kReport, cmd), cmd), 0);
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<TNorvaServerResponse> r;
        std::string msg;
        ASSERT_TRUE(engine.Exchange(packet, r, msg)) << msg;
        EXPECT_EQ(r->StatusMessage, "The card is ready for the update.");
        EXPECT_EQ(r->HttpCode, 200);
        ASSERT_TRUE(r->Data);
        EXPECT_EQ(r->Data.SelectSingleNode("./Session/@ID").Text(), std::to_string(1001 + i));
    }
    server.Stop();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::string> names = {"Connection", "Content-Type", "Content-Length",
                                            "Host",       "Accept",       "Accept-Encoding",
                                            "User-Agent"};
    EXPECT_EQ(HeaderNames(requests[0]), names);
    auto withCookie = names;
    withCookie.push_back("Cookie");
    EXPECT_EQ(HeaderNames(requests[1]), withCookie);
    EXPECT_EQ(requests[1].Headers.back().second, "sid=s1");
    EXPECT_EQ(requests[0].RequestLine, "POST /norvaupdate HTTP/1.0");
    EXPECT_EQ(requests[0].Packet, packet);
    EXPECT_TRUE(server.AllProblems().empty()) << ::testing::PrintToString(server.AllProblems());
}

TEST(SimulatorChannel, BrokenRepliesFromTheSimulator) {
    TSimScenario s;
    s.Key = TestKey;
    s.IV = TestIV;
    TUpdateServerSim server(s);
    TSimReply hangUp;
    hangUp.Index = 0;
    hangUp.Mode = TSimReply::Close;
    server.AddReply(hangUp);
    TSimReply notXml;
    notXml.Index = 1;
    notXml.Xml = "<response><status>";
    server.AddReply(notXml);
    TSimReply redirect;
    redirect.Index = 2;
    redirect.HttpStatus = 302;
    redirect.Headers = {"Location: http://127.0.0.1:1/norvaupdate"};
    server.AddReply(redirect);
    server.Start();
    TTestSettings settings(server.Address());
    TTestTranslator texts(EngineEnglishTexts());
    SetProgramArguments({});

    TNorvaUpdate engine;
    const std::string cmd = "cmdCheckPrerequisites";
    const std::string packet =
        engine.WrapPacket(engine.WrapCommand(engine.WrapBody(kReport, cmd), cmd), 0);
    std::unique_ptr<TNorvaServerResponse> r;
    std::string msg;
    EXPECT_FALSE(engine.Exchange(packet, r, msg));
    EXPECT_EQ(msg.rfind(Translate("err_CommErr"), 0), 0u) << msg;
    EXPECT_FALSE(engine.Exchange(packet, r, msg));
    EXPECT_EQ(msg, "Invalid server reply format");
    EXPECT_FALSE(engine.Exchange(packet, r, msg));
    EXPECT_EQ(msg.rfind("HTTP/1.1 302", 0), 0u) << msg;
    EXPECT_FALSE(r);
    server.Stop();
    EXPECT_EQ(server.Requests().size(), 3u);
}
