// The reply parser over libxml2: byte-exact texts, the encoding override,
// validation against an internal document type, nothing fetched, bounded
// entity expansion, node lifetime.

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "XmlDom.h"

using namespace enginetest;

namespace {

std::string TextAt(const std::string& Xml, const std::string& Path) {
    return XmlLoadDocument(Xml).SelectSingleNode(Path).Text();
}

} // namespace

TEST(XmlDom, DeclaredEncodingPlaysNoPart) {
    // Bytes that are a UTF-8 sequence, a lone high byte and Cyrillic in 1251
    // all come back as they were sent.
    const std::string body = "\xC3\xA9-\x80-\xC0\xFF";
    for (std::string decl : {"UTF-8", "utf-8", "windows-1251", "ISO-8859-5", "UTF-16", "bogus"}) {
        const std::string xml =
            "<?xml version='1.0' encoding='" + decl + "'?><r a='" + body + "'>" + body + "</r>";
        ASSERT_NO_THROW(XmlLoadDocument(xml)) << decl;
        EXPECT_EQ(TextAt(xml, "/r"), body) << decl;
        EXPECT_EQ(TextAt(xml, "/r/@a"), body) << decl;
    }
}

TEST(XmlDom, EveryHighByteRoundTrips) {
    std::string all;
    for (int b = 0x80; b <= 0xFF; ++b)
        all.push_back(static_cast<char>(b));
    const std::string xml = "<r><t n='" + all + "'>" + all + "</t></r>";
    EXPECT_EQ(TextAt(xml, "/r/t"), all);
    EXPECT_EQ(TextAt(xml, "/r/t/@n"), all);
    EXPECT_EQ(TextAt(xml, "/r"), all);
}

TEST(XmlDom, CharacterReferences) {
    EXPECT_EQ(TextAt("<r>&#xE9;&#233;&amp;&lt;&apos;</r>", "/r"), "\xE9\xE9&<'");
    // Outside the 8-bit range there is no byte for it.
    EXPECT_EQ(TextAt("<r>&#x20AC;1</r>", "/r"), "?1");
}

TEST(XmlDom, ElementTextsLoseSurroundingWhiteSpace) {
    const std::string xml = "<response>\n  <status>\n    <statusmessage>\n      Hello  world\n"
                            "    </statusmessage>\n  </status>\n</response>\n";
    EXPECT_EQ(TextAt(xml, "/response/status/statusmessage"), "Hello  world");
    EXPECT_EQ(TextAt("<r a=' x '/>", "/r/@a"), " x ");
}

TEST(XmlDom, NotWellFormedIsRefused) {
    for (std::string bad : {"", "not xml", "<r>", "<r></s>", "<a/><b/>", "\xFF\xFE<r/>",
                            "<?xml version='1.0'?>", "<r>&undefined;</r>"})
        EXPECT_THROW(XmlLoadDocument(bad), EXmlParseError) << bad;
}

TEST(XmlDom, InternalDocumentTypeIsValidated) {
    const std::string dtd = "<!DOCTYPE r [<!ELEMENT r (t)><!ELEMENT t (#PCDATA)>"
                            "<!ATTLIST t n CDATA #REQUIRED>]>";
    EXPECT_EQ(TextAt(dtd + "<r><t n='1'>ok</t></r>", "/r/t"), "ok");
    EXPECT_THROW(XmlLoadDocument(dtd + "<r><t>no attribute</t></r>"), EXmlParseError);
    EXPECT_THROW(XmlLoadDocument(dtd + "<r><t n='1'/><t n='2'/></r>"), EXmlParseError);
    EXPECT_THROW(XmlLoadDocument(dtd + "<r><u/></r>"), EXmlParseError);
}

TEST(XmlDom, ExternalDocumentTypeIsNotFetched) {
    // The named file would make the document invalid; it is neither read nor
    // used, so the document parses unvalidated.
    TTempDir dir;
    const std::string dtd = dir.Write("r.dtd", "<!ELEMENT r (nothing)>");
    const std::string xml = "<!DOCTYPE r SYSTEM 'file://" + dtd + "'><r>text</r>";
    EXPECT_EQ(TextAt(xml, "/r"), "text");
    EXPECT_EQ(TextAt("<!DOCTYPE r SYSTEM 'http://192.0.2.1/r.dtd'><r>t</r>", "/r"), "t");
}

TEST(XmlDom, ExternalEntitiesAreNeitherFetchedNorSubstituted) {
    TTempDir dir;
    const std::string secret = dir.Write("secret.txt", "SECRET-CONTENT");
    const std::string decls[] = {
        // Not validated: the reference stays unresolved.
        "<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + secret + "'>]>",
        // Validated: the loader refuses the file.
        "<!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ENTITY x SYSTEM 'file://" + secret + "'>]>",
    };
    for (const auto& decl : decls) {
        const std::string xml = decl + "<r>a&x;b</r>";
        try {
            const std::string text = TextAt(xml, "/r");
            EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        } catch (const EXmlParseError&) {
            // Refusing the reply is fine too.
        }
    }
    // A parameter entity in the internal subset is not loaded either.
    const std::string pe = "<!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ENTITY % p SYSTEM 'file://" +
                           secret + "'>%p;]><r>t</r>";
    try {
        EXPECT_EQ(TextAt(pe, "/r"), "t");
    } catch (const EXmlParseError&) {
    }
}

TEST(XmlDom, InternalEntitiesExpand) {
    const std::string xml = "<!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ENTITY e 'v\xE9'>"
                            "<!ENTITY f '&e;&e;'>]><r>a&f;b</r>";
    EXPECT_EQ(TextAt(xml, "/r"), "av\xE9v\xE9"
                                 "b");
}

TEST(XmlDom, BillionLaughsIsRefused) {
    std::string xml = "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY l0 'lol'>";
    for (int i = 1; i <= 9; ++i) {
        xml += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            xml += "&l" + std::to_string(i - 1) + ";";
        xml += "'>";
    }
    xml += "]><r>&l9;</r>";
    EXPECT_THROW(TextAt(xml, "/r"), EXmlParseError);
}

TEST(XmlDom, NodeKeepsItsDocumentAlive) {
    TXmlNode data;
    {
        TXmlNode doc = XmlLoadDocument("<response><data><Session ID='42'/></data></response>");
        data = doc.SelectSingleNode("/response/data");
    }
    ASSERT_TRUE(data);
    EXPECT_EQ(data.Name(), "data");
    EXPECT_EQ(data.SelectSingleNode("./Session/@ID").Text(), "42");
    EXPECT_FALSE(data.SelectSingleNode("./nothing"));
    EXPECT_EQ(TXmlNode().SelectSingleNode("/x").Text(), "");
}

TEST(XmlDom, PathsAreAbsoluteFromTheRoot) {
    const TXmlNode doc = XmlLoadDocument("<other><status><statusmessage>m</statusmessage>"
                                         "</status></other>");
    EXPECT_FALSE(doc.SelectSingleNode("/response/status/statusmessage"));
    EXPECT_TRUE(doc.SelectSingleNode("/other/status/statusmessage"));
    EXPECT_THROW(doc.SelectSingleNode("count(/other)"), EXmlParseError);
}
