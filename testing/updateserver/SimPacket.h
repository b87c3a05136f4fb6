#pragma once

// Reading of one request, layer by layer, into a TSimRequest; and the
// writing of reply documents. Internal to the update server simulator.

#include "UpdateServerSim.h"

namespace simpacket {

// The HTTP layer: request line, headers in order, body by Content-Length.
// Gives false when there is no request head to read a body from.
bool ParseHttp(TSimRequest& req);

// Both Base64 layers and the cipher: Body -> Packet. False when the body
// could not be brought to a packet text.
bool DecodeBody(const TSimScenario& scenario, TSimRequest& req);

// The XML envelope and the command's content: Packet -> Command, the
// NVUpdate attributes and Fields, with every deviation from the client's
// fixed format in Problems.
void ParsePacket(TSimRequest& req);

// The command names the client may send.
bool IsKnownCommand(const std::string& name);

// Checks a value as an unsigned decimal number without leading zeros not
// above max; gives the number, or nothing after adding a problem that names
// the value by path.
std::optional<uint64_t> CanonicalNumber(TSimRequest& req, const std::string& path,
                                        const std::string& value, uint64_t max);

// Escapes a Latin-1 text for an XML attribute or element.
std::string XmlEscape(const std::string& s);

} // namespace simpacket
