// Input: the text of a settings file. Out comes the settings or a message
// that names the file and never shows the transport key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "IniFile.h"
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
        if (Msg.rfind("settings file \"" + FileName + "\": ", 0) != 0)
            std::abort();
        // A key text long enough not to occur in the message by chance.
        const std::string Key = TIniFile::ReadIniText(Text, "settings", "TransportKey", "");
        if (Key.size() >= 12 && Msg.find("TransportKey") != std::string::npos &&
            Msg.find(Key) != std::string::npos)
            std::abort();
    }
    return 0;
}
