#pragma once

#include "SysUtils.h"

#include <string>

// Raised when a reply body or a details text is too short to decode.
class EChannelDecodeError : public Exception {
public:
    using Exception::Exception;
};

// The outer Base64 layer of the server channel: RFC 4648 alphabet, no "="
// padding, no line breaks.
std::string ChannelBase64Encode(const std::string& Bytes);

// Reads the alphabet, skips CR and LF and stops at any other character; bits
// that do not fill a byte are dropped. Fewer than two characters raise
// EChannelDecodeError("Range check error").
std::string ChannelBase64Decode(const std::string& Text);

// For every text that goes into a packet: the five XML special characters as
// entities, CR, LF and tab as character references, the other control bytes
// 0x01 to 0x1F as "?"; other bytes as they are.
std::string XmlEscape(const std::string& Text);
