// The reply parser on hostile shapes: for each shape, the parse of a reply
// of N bytes and of one of 4N bytes, where 4N is the largest reply the body
// limit lets through. Counters: the two times and their ratio (about 4 when
// the work grows with the reply, 16 when it grows with its square).
//
// Shapes within the parser's bounds are accepted; those past them are
// refused, and the counter "refused" says so. NV_REPLY_BYTES sets 4N in
// place of the largest reply, for parsers whose work grows too fast to wait
// for at that size.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "HttpClient.h"
#include "XmlDom.h"

namespace {

// The largest reply text the 16 MiB body carries: two Base64 layers.
constexpr size_t kLargest = THttpClient::MaxBody / 4 * 3 / 4 * 3;

// Head, then Unit(0), Unit(1), ... while the text stays within Bytes, then Tail.
std::string Fill(const std::string& Head, const std::function<std::string(size_t)>& Unit,
                 const std::string& Tail, size_t Bytes) {
    std::string x = Head;
    for (size_t i = 0;; ++i) {
        std::string u = Unit(i);
        if (x.size() + u.size() + Tail.size() > Bytes)
            break;
        x += u;
    }
    return x + Tail;
}

std::string N(size_t i) {
    return std::to_string(i);
}

const std::string kHead = "<response><status><statusmessage>m</statusmessage></status><data>";
const std::string kTail = "</data></response>";

// 64 attributes on one element.
std::string Attributes64(size_t i) {
    std::string x = "<e";
    for (int k = 0; k < 64; ++k)
        x += " a" + std::to_string(k) + "='" + N(i) + "'";
    return x + "/>";
}

// 32 namespace declarations on one element, and an attribute of the last.
std::string Namespaces32(size_t i) {
    std::string x = "<e";
    for (int k = 0; k < 32; ++k)
        x += " xmlns:p" + std::to_string(k) + "='urn:" + std::to_string(k) + "'";
    return x + " p31:a='" + N(i) + "'/>";
}

// A branch 60 elements deep, each named with the last of 32 prefixes.
std::string DeepBranch(size_t) {
    std::string x;
    for (int k = 0; k < 60; ++k)
        x += "<p31:e>";
    for (int k = 0; k < 60; ++k)
        x += "</p31:e>";
    return x;
}

std::string RootNamespaces() {
    std::string x = "<response";
    for (int k = 0; k < 32; ++k)
        x += " xmlns:p" + std::to_string(k) + "='urn:" + std::to_string(k) + "'";
    return x + "><status><statusmessage>m</statusmessage></status><data>";
}

struct TShape {
    const char* Name;
    std::function<std::string(size_t)> Make;
};

const TShape kShapes[] = {
    {"attributes on one element (refused)",
     [](size_t b) {
         return Fill(
             "<response><data><e", [](size_t i) { return " a" + N(i) + "=''"; },
             "/></data></response>", b);
     }},
    {"namespace declarations on one element (refused)",
     [](size_t b) {
         return Fill(
             "<response><data><e", [](size_t i) { return " xmlns:p" + N(i) + "='u'"; },
             "/></data></response>", b);
     }},
    {"distinct element names (refused)",
     [](size_t b) {
         return Fill(
             kHead, [](size_t i) { return "<n" + N(i) + "/>"; }, kTail, b);
     }},
    {"IDs (refused)",
     [](size_t b) {
         return Fill(
             kHead, [](size_t i) { return "<a xml:id='i" + N(i) + "'/>"; }, kTail, b);
     }},
    {"elements of 64 attributes", [](size_t b) { return Fill(kHead, Attributes64, kTail, b); }},
    {"elements of 32 namespace declarations",
     [](size_t b) { return Fill(kHead, Namespaces32, kTail, b); }},
    {"branches 60 deep under 32 namespaces",
     [](size_t b) { return Fill(RootNamespaces(), DeepBranch, kTail, b); }},
    {"4000 distinct names over and over",
     [](size_t b) {
         return Fill(
             kHead, [](size_t i) { return "<n" + N(i % 4000) + "/>"; }, kTail, b);
     }},
    {"attribute value of entity references",
     [](size_t b) {
         return Fill(
             kHead + "<e a='", [](size_t) { return std::string("&amp;"); }, "'/>" + kTail, b);
     }},
    {"attribute value of character references",
     [](size_t b) {
         return Fill(
             kHead + "<e a='", [](size_t) { return std::string("&#38;"); }, "'/>" + kTail, b);
     }},
    {"text of entity references",
     [](size_t b) {
         return Fill(
             kHead, [](size_t) { return std::string("&amp;"); }, kTail, b);
     }},
    {"siblings",
     [](size_t b) {
         return Fill(
             kHead, [](size_t) { return "<a/>"; }, kTail, b);
     }},
    {"siblings checked against a document type",
     [](size_t b) {
         return Fill(
             "<!DOCTYPE response [<!ELEMENT response (status,data)>"
             "<!ELEMENT status (statusmessage)><!ELEMENT statusmessage (#PCDATA)>"
             "<!ELEMENT data (a*)><!ELEMENT a EMPTY>]>" +
                 kHead,
             [](size_t) { return "<a/>"; }, kTail, b);
     }},
    {"references to an entity holding markup",
     [](size_t b) {
         return Fill(
             "<!DOCTYPE response [<!ELEMENT response ANY><!ELEMENT status ANY>"
             "<!ELEMENT statusmessage ANY><!ELEMENT data ANY><!ELEMENT e ANY>"
             "<!ENTITY n '<e><e/><e/></e>'>]>" +
                 kHead,
             [](size_t) { return "&n;"; }, kTail, b);
     }},
};

// Seconds for one parse of Xml; Refused set when the parser refused it.
double ParseSeconds(const std::string& Xml, bool& Refused) {
    const auto t0 = std::chrono::steady_clock::now();
    try {
        benchmark::DoNotOptimize(XmlLoadDocument(Xml));
        Refused = false;
    } catch (const EXmlParseError&) {
        Refused = true;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ReplyShape(benchmark::State& State) {
    const TShape& shape = kShapes[State.range(0)];
    State.SetLabel(shape.Name);
    const char* bytes = std::getenv("NV_REPLY_BYTES");
    const size_t largest = bytes ? std::strtoul(bytes, nullptr, 10) : kLargest;
    const std::string small = shape.Make(largest / 4);
    const std::string large = shape.Make(largest);
    double tSmall = 1e9, tLarge = 1e9;
    bool refusedSmall = false, refusedLarge = false;
    for (auto _ : State) {
        tSmall = std::min(tSmall, ParseSeconds(small, refusedSmall));
        tLarge = std::min(tLarge, ParseSeconds(large, refusedLarge));
    }
    State.counters["N_bytes"] = static_cast<double>(small.size());
    State.counters["N_ms"] = tSmall * 1000;
    State.counters["4N_ms"] = tLarge * 1000;
    State.counters["ratio"] = tSmall > 0 ? tLarge / tSmall : 0;
    State.counters["refused"] = refusedSmall && refusedLarge   ? 1
                                : refusedSmall || refusedLarge ? 0.5
                                                               : 0;
}
BENCHMARK(BM_ReplyShape)
    ->DenseRange(0, static_cast<int>(std::size(kShapes)) - 1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
