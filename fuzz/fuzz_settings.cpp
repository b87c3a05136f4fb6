// Input: the text of a settings file. Out comes the settings or a message
// that names the file and never shows the transport key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Settings.h"
#include "SysUtils.h"

namespace {
const std::string FileName = "fuzz.ini";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    try {
        const TSettings S = ParseSettings(FileName, Text);
        if (S.FileName != FileName || S.ServerAddress.empty())
            std::abort();
    } catch (const Exception& E) {
        const std::string& Msg = E.Message();
        const std::string Prefix = "settings file \"" + FileName + "\": ";
        if (Msg.rfind(Prefix, 0) != 0)
            std::abort();
        // A message on the key never shows its text: it is one of the fixed
        // texts, with numbers only where they stand.
        if (Msg.rfind(Prefix + "TransportKey ", 0) == 0) {
            std::string Shape;
            for (char C : Msg.substr(Prefix.size()))
                if (C < '0' || C > '9')
                    Shape += C;
            const std::string Key = "TransportKey in section [settings] ";
            const std::string Want = "hex digits (the -byte transport key shared with the "
                                     "update server)";
            if (Shape != Key + "is missing; it must be  " + Want &&
                Shape != Key + "must be  " + Want + ", but has  characters" &&
                Shape != Key + "must be  " + Want + ", but character  is not a hex digit")
                std::abort();
        }
    }
    return 0;
}
