#include "KtCardAPIUtil.h"

#include "HexDigits.h"
#include "KtCardAPIMain.h"

int32_t StringToByteStream(const std::string& Text, uint8_t* Buf, std::size_t BufSize) {
    std::size_t Digits = 0;
    for (char C : Text)
        Digits += HexDigitValue(C) >= 0;
    if (Digits < 2 || Digits % 2 != 0)
        throw EKtCardAPIException(
            "Text representation of binary data MUST have even length in StringToByteStream!", 0);
    if (Digits / 2 > BufSize)
        throw EKtCardAPIException(
            "Text representation of binary data is too long for its buffer in StringToByteStream!",
            0);
    std::size_t Count = 0;
    int High = -1;
    for (char C : Text) {
        const int N = HexDigitValue(C);
        if (N < 0)
            continue;
        if (High < 0) {
            High = N;
        } else {
            Buf[Count++] = static_cast<uint8_t>(High << 4 | N);
            High = -1;
        }
    }
    return static_cast<int32_t>(Count);
}
